#include "platform/Files.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mervolant {
namespace platform {

namespace {

int openRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

} // namespace

int openFileForUpdate(const char* path, bool append) {
  if (path == nullptr) {
    return -1;
  }
  return openRetrying(path, O_RDWR | O_CREAT | (append ? O_APPEND : 0), S_IRUSR | S_IWUSR);
}

int openFileForReading(const char* path) {
  if (path == nullptr) {
    return -1;
  }
  return openRetrying(path, O_RDONLY, 0);
}

void closeFile(int descriptor) {
  if (descriptor >= 0) {
    // close() must not be retried on EINTR on Linux: the descriptor is gone.
    ::close(descriptor);
  }
}

bool isDirectory(const char* path) {
  struct stat st;
  return path != nullptr && *path != '\0' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string createUniqueFile(const std::string& directory, const char* prefix) {
  std::string name = directory;
  if (!name.empty() && name.back() != kPathSeparator) {
    name += kPathSeparator;
  }
  if (prefix != nullptr) {
    name.append(prefix, ::strnlen(prefix, 3));
  }
  name += "XXXXXX";
  std::vector<char> templ;
  int fd;
  do {
    // A failed attempt may leave the template changed: each try starts from
    // a fresh copy. mkostemp creates the file exclusively with mode 0600.
    templ.assign(name.begin(), name.end());
    templ.push_back('\0');
    fd = ::mkostemp(templ.data(), O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::string();
  }
  ::close(fd);
  return std::string(templ.data());
}

bool removeFile(const char* path) { return path != nullptr && ::unlink(path) == 0; }

std::string currentDirectory() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      return std::string(buffer.data());
    }
    if (errno != ERANGE || buffer.size() > (1u << 20)) {
      return std::string();
    }
    buffer.resize(buffer.size() * 2);
  }
}

} // namespace platform
} // namespace mervolant
