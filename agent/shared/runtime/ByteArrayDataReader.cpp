#include "runtime/ByteArrayDataReader.h"

#include <cstring>

namespace mervolant {

void ByteArrayDataReader::setData(const void* bytes, int limit) {
  m_bytes = static_cast<const unsigned char*>(bytes);
  m_limit = limit;
  m_position = 0;
  m_windowed = m_bytes != nullptr && limit >= 0;
  if (m_windowed) {
    setWindow(m_bytes, m_bytes + limit);
  } else {
    setWindow(nullptr, nullptr);
  }
}

int ByteArrayDataReader::read(void* bytes, int length) {
  if (length <= 0) {
    return 0;
  }
  const unsigned char* from;
  if (m_windowed) {
    if (length > windowEnd() - windowNext()) {
      setFailed();
      return 0;
    }
    from = windowNext();
    advanceWindow(length);
  } else {
    if (m_bytes == nullptr) {
      setFailed();  // no data
      return 0;
    }
    from = m_bytes + m_position;
    m_position += length;
  }
  std::memcpy(bytes, from, static_cast<std::size_t>(length));
  return length;
}

} // namespace mervolant
