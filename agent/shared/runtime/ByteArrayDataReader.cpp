#include "runtime/ByteArrayDataReader.h"

#include <cstring>

namespace mervolant {

int ByteArrayDataReader::read(void* bytes, int length) {
  if (length <= 0) {
    return 0;
  }
  if (m_bytes == nullptr || (m_limit >= 0 && length > m_limit - m_position)) {
    setFailed();
    return 0;
  }
  const unsigned char* from = m_bytes + m_position;
  // The typed reads take 1 to 8 bytes: fixed-size copies for them.
  switch (length) {
  case 1:
    *static_cast<unsigned char*>(bytes) = *from;
    break;
  case 2:
    std::memcpy(bytes, from, 2);
    break;
  case 4:
    std::memcpy(bytes, from, 4);
    break;
  case 8:
    std::memcpy(bytes, from, 8);
    break;
  default:
    std::memcpy(bytes, from, static_cast<std::size_t>(length));
    break;
  }
  m_position += length;
  return length;
}

} // namespace mervolant
