#include "runtime/GzFileDataWriter.h"

#include <zlib.h>

#include "platform/Files.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

GzFileDataWriter::GzFileDataWriter(JNIEnv* env, jobject context, const char* path, bool append)
    : DataWriter(env, context) {
  int fd = platform::openFileForUpdate(path, append);
  if (fd >= 0) {
    gzFile gz = gzdopen(fd, append ? "ab" : "wb");
    if (gz != nullptr) {
      m_gz = gz;
      return;
    }
    platform::closeFile(fd);
  }
  MessageUtil::printMessage("error");
  setFailed();
}

GzFileDataWriter::~GzFileDataWriter() {
  if (m_gz != nullptr) {
    gzclose(static_cast<gzFile>(m_gz));
  }
}

int GzFileDataWriter::write(const void* bytes, int length) {
  if (m_gz == nullptr) {
    setFailed();
    return 0;
  }
  const char* p = static_cast<const char*>(bytes);
  int left = length;
  while (left > 0) {
    int n = gzwrite(static_cast<gzFile>(m_gz), p, static_cast<unsigned>(left));
    if (n <= 0) {
      setFailed();
      return 0;
    }
    p += n;
    left -= n;
  }
  return length;
}

} // namespace mervolant
