#pragma once
#include <vector>

#include "runtime/DataWriter.h"

namespace mervolant {

// Collects everything written in a growable byte array in memory; the owner
// takes the bytes out (after a flush) and empties the array.
class CharVectorDataWriter : public DataWriter {
public:
  CharVectorDataWriter(JNIEnv* env, jobject context) : DataWriter(env, context) {}

  int write(const void* bytes, int length) override;

  const std::vector<char>& getBytes() const { return m_bytes; }
  void clear() { m_bytes.clear(); }

private:
  std::vector<char> m_bytes;
};

// Lets `build` write into memory (typically while it holds a lock) and then
// hands the bytes to `out`, so a slow reader of `out` never holds up the
// lock's other users.
template <typename Build>
void writeThroughMemory(DataWriter* out, JNIEnv* env, Build build) {
  CharVectorDataWriter memory(env, nullptr);
  build(memory);
  memory.flush();
  const std::vector<char>& bytes = memory.getBytes();
  out->writeBytes(bytes.data(), static_cast<int>(bytes.size()));
}

} // namespace mervolant
