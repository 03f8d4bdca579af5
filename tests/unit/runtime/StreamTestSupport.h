#pragma once
// Writers and helpers shared by the stream tests.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/DataWriter.h"

namespace mervolant {
namespace test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values) {
    b.push_back(static_cast<std::uint8_t>(v));
  }
  return b;
}

// Keeps every byte its sink receives and the size and address of each call;
// can be told to refuse bytes.
class RecordingWriter : public DataWriter {
public:
  RecordingWriter() : DataWriter(nullptr, nullptr) {}

  int write(const void* bytes, int length) override {
    calls.push_back(length);
    sources.push_back(bytes);
    if (refuse) {
      setFailed();
      return 0;
    }
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    received.insert(received.end(), p, p + length);
    return length;
  }

  // Flushes and returns everything received so far.
  Bytes all() {
    flush();
    return received;
  }

  bool isOwnBuffer(const void* p) const { return p == getBuffer(); }

  Bytes received;
  std::vector<int> calls;
  std::vector<const void*> sources;
  bool refuse = false;
};

} // namespace test
} // namespace mervolant
