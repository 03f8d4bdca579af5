#include "runtime/FileDataReader.h"

#include <algorithm>
#include <cstring>

namespace mervolant {

int FileDataReader::read(void* bytes, int length) {
  if (length <= 0) {
    return 0;
  }
  if (m_next >= m_blockLength) {
    std::size_t n = m_stream != nullptr ? std::fread(m_block, 1, kBlockSize, m_stream) : 0;
    m_blockLength = static_cast<int>(n);
    m_next = 0;
    if (n == 0) {
      m_next = m_blockLength = kBlockSize;
      setFailed();
      return 0;
    }
  }
  int n = std::min(m_blockLength - m_next, length);
  std::memcpy(bytes, m_block + m_next, static_cast<std::size_t>(n));
  m_next += n;
  m_position += n;
  return n;
}

} // namespace mervolant
