#include "runtime/FileDataWriter.h"

namespace mervolant {

int FileDataWriter::write(const void* bytes, int length) {
  if (length <= 0) {
    return 0;
  }
  std::size_t written = m_stream != nullptr ? std::fwrite(bytes, 1, static_cast<std::size_t>(length), m_stream) : 0;
  if (written < static_cast<std::size_t>(length)) {
    setFailed();
  }
  return static_cast<int>(written);
}

} // namespace mervolant
