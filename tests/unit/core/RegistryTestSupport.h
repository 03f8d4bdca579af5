#pragma once
// Streams in memory for the class-registry tests.
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"

namespace mervolant {
namespace test {

// The bytes that `fill` writes.
inline std::vector<char> written(const std::function<void(DataWriter&)>& fill) {
  CharVectorDataWriter w(nullptr, nullptr);
  fill(w);
  w.flush();
  return w.getBytes();
}

// A reader over `bytes` (kept alive by the caller) with an 8-byte id space.
inline std::unique_ptr<ByteArrayDataReader> readerOver(const std::vector<char>& bytes) {
  auto r = std::make_unique<ByteArrayDataReader>(bytes.data(), static_cast<int>(bytes.size()));
  r->setIdSize(8);
  return r;
}

// A string read from `r`, copied.
inline std::string readName(DataReader& r) {
  char* s = r.readString();
  std::string name(s);
  std::free(s);
  return name;
}

} // namespace test
} // namespace mervolant
