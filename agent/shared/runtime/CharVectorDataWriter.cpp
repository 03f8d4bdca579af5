#include "runtime/CharVectorDataWriter.h"

namespace mervolant {

int CharVectorDataWriter::write(const void* bytes, int length) {
  if (length <= 0) {
    return 0;
  }
  const char* p = static_cast<const char*>(bytes);
  m_bytes.insert(m_bytes.end(), p, p + length);
  return length;
}

} // namespace mervolant
