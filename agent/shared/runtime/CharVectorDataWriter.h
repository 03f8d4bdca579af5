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

} // namespace mervolant
