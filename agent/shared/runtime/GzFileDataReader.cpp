#include "runtime/GzFileDataReader.h"

#include <zlib.h>

#include "platform/Files.h"

namespace mervolant {

GzFileDataReader::GzFileDataReader(const char* path) {
  int fd = platform::openFileForReading(path);
  if (fd >= 0) {
    gzFile gz = gzdopen(fd, "rb");
    if (gz != nullptr) {
      m_gz = gz;
      return;
    }
    platform::closeFile(fd);
  }
  setFailed();
}

GzFileDataReader::~GzFileDataReader() {
  if (m_gz != nullptr) {
    gzclose(static_cast<gzFile>(m_gz));
  }
}

int GzFileDataReader::read(void* bytes, int length) {
  if (length <= 0) {
    return 0;
  }
  int n = m_gz != nullptr ? gzread(static_cast<gzFile>(m_gz), bytes, static_cast<unsigned>(length)) : 0;
  if (n < 1) {
    setFailed();
    return 0;
  }
  return n;
}

std::int64_t GzFileDataReader::getPosition() const {
  if (m_gz == nullptr) {
    return -1;
  }
  return static_cast<std::int64_t>(gztell(static_cast<gzFile>(m_gz)));
}

bool GzFileDataReader::seek(std::int64_t position) {
  if (m_gz == nullptr || isFailed() || position < 0) {
    setFailed();
    return false;
  }
  auto gz = static_cast<gzFile>(m_gz);
  if (gzseek(gz, static_cast<z_off_t>(position), SEEK_SET) != static_cast<z_off_t>(position)) {
    setFailed();
    return false;
  }
  // A position past the end of the data is accepted here; the next read
  // then fails.
  return true;
}

} // namespace mervolant
