#include "runtime/CheckedFileDataWriter.h"

namespace mervolant {

int CheckedFileDataWriter::write(const void* bytes, int length) {
  if (length > 0) {
    m_crc = updateCrc32(m_crc, bytes, static_cast<std::size_t>(length));
  }
  return FileDataWriter::write(bytes, length);
}

std::uint32_t CheckedFileDataWriter::finish() {
  flush();
  return ~m_crc;
}

} // namespace mervolant
