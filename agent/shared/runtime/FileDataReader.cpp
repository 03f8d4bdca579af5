#include "runtime/FileDataReader.h"

#include <algorithm>
#include <cstring>

namespace mervolant {

int FileDataReader::read(void* bytes, int length) {
  if (length <= 0) {
    return 0;
  }
  if (windowNext() >= windowEnd()) {
    if (isFailed()) {
      return 0;
    }
    std::size_t n = m_stream != nullptr ? std::fread(m_block, 1, kBlockSize, m_stream) : 0;
    if (n == 0) {
      setFailed();
      return 0;
    }
    m_blockStart += m_blockLength;
    m_blockLength = static_cast<int>(n);
    setWindow(m_block, m_block + n);
  }
  int n = std::min(static_cast<int>(windowEnd() - windowNext()), length);
  std::memcpy(bytes, windowNext(), static_cast<std::size_t>(n));
  advanceWindow(n);
  return n;
}

bool FileDataReader::seekTo(std::int64_t offset) {
  if (m_stream == nullptr || offset < 0 || std::fseek(m_stream, static_cast<long>(offset), SEEK_SET) != 0) {
    return false;
  }
  m_blockStart = offset;
  m_blockLength = 0;
  setWindow(m_block, m_block);
  return true;
}

} // namespace mervolant
