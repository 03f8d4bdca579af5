/*
 * Wraps the POSIX calls for descriptors, paths and stdio streams, and reports failure through
 * return values. A caller owns the descriptor it gets from an open function and ends it with
 * closeFile. Opens by path share openRetrying, which keeps descriptors from passing to a program
 * started with exec. The positioned reads and writes carry their own offset, whereas readFile and
 * writeAll use and move the position of the descriptor.
 */
#include "platform/Files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mervolant {
namespace platform {

namespace {

// Only EINTR repeats the open; any other failure returns with errno as open set it. The mode
// matters only when O_CREAT makes a new file.
int openRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// "<directory>/<first three characters of prefix>XXXXXX", the template of
// mkostemp and mkdtemp.
std::string uniqueNameTemplate(const std::string& directory, const char* prefix) {
  std::string name = directory;
  // Directory "/tmp" with prefix "agent" gives "/tmp/ageXXXXXX". An empty directory gets no
  // separator, so the name is relative to the working directory and not to the root.
  if (!name.empty() && name.back() != kPathSeparator) {
    name += kPathSeparator;
  }
  if (prefix != nullptr) {
    name.append(prefix, ::strnlen(prefix, 3));
  }
  name += "XXXXXX";
  return name;
}

} // namespace

int openFileForUpdate(const char* path, bool append) {
  if (path == nullptr) {
    return -1;
  }
  return openRetrying(path, O_RDWR | O_CREAT | (append ? O_APPEND : 0), S_IRUSR | S_IWUSR);
}

std::FILE* openPrivateFileForWriting(const char* path) {
  if (path == nullptr) return nullptr;
  // O_TRUNC is left out on purpose: the content must survive until the checks below have passed.
  // With O_NONBLOCK, opening a FIFO that has no reader fails instead of waiting.
  int fd = openRetrying(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, S_IRUSR | S_IWUSR);
  if (fd < 0) return nullptr;
  struct stat st;
  // Asks the descriptor and not the path, so the answer holds for the file that will be written
  // even if the name changes meanwhile.
  const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  const int flags = ours ? ::fcntl(fd, F_GETFL) : -1;
  // These steps stop at the first failure, and the cut comes last so that an earlier failure
  // leaves the content alone. fchmod is needed because the mode given to open does not touch an
  // existing file.
  if (!ours || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::fchmod(fd, S_IRUSR | S_IWUSR) != 0 ||
      ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return nullptr;
  }
  // On success the stream owns the descriptor, and fclose closes both. On failure it is still open
  // and has to be closed here.
  std::FILE* stream = ::fdopen(fd, "w");
  if (stream == nullptr) ::close(fd);
  return stream;
}

int openFileForReading(const char* path) {
  if (path == nullptr) {
    return -1;
  }
  return openRetrying(path, O_RDONLY, 0);
}

int openFileForReadingNoFollow(const char* path) {
  if (path == nullptr) {
    return -1;
  }
  // O_NONBLOCK lets the open of a FIFO return at once. The type is not checked here;
  // describeOpenFile tells what was opened.
  return openRetrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
}

bool describeOpenFile(int descriptor, OpenFileInfo* info) {
  struct stat st;
  // On false, info keeps its former values.
  if (descriptor < 0 || ::fstat(descriptor, &st) != 0) {
    return false;
  }
  info->regular = S_ISREG(st.st_mode);
  info->ownedByThisUser = st.st_uid == ::geteuid();
  info->links = static_cast<unsigned long long>(st.st_nlink);
  info->size = static_cast<long long>(st.st_size);
  return true;
}

// Makes one successful read at most, so the count can be short before the end of the file; only 0
// marks the end.
long readFile(int descriptor, void* buffer, unsigned long length) {
  ssize_t n;
  do {
    n = ::read(descriptor, buffer, length);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long readFileAt(int descriptor, void* buffer, unsigned long length, long long offset) {
  if (offset < 0) return -1;
  char* at = static_cast<char*>(buffer);
  long done = 0;
  // Short reads are continued: 100 bytes asked at offset 50 of a 120-byte file give 70, then 0,
  // and the result is 70. An error after some bytes still returns -1, although the buffer has been
  // partly filled.
  while (length > 0) {
    ssize_t n = ::pread(descriptor, at, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    at += n;
    offset += n;
    done += n;
    length -= static_cast<unsigned long>(n);
  }
  return done;
}

bool writeFileAt(int descriptor, const void* bytes, unsigned long length, long long offset) {
  if (offset < 0) return false;
  const char* at = static_cast<const char*>(bytes);
  while (length > 0) {
    ssize_t n = ::pwrite(descriptor, at, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure, or the loop could spin forever. Bytes written before
    // a failure stay in the file.
    if (n <= 0) return false;
    at += n;
    offset += n;
    length -= static_cast<unsigned long>(n);
  }
  return true;
}

bool truncateFile(int descriptor, long long length) {
  if (descriptor < 0 || length < 0) {
    return false;
  }
  int rc;
  do {
    rc = ::ftruncate(descriptor, static_cast<off_t>(length));
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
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
  std::string name = uniqueNameTemplate(directory, prefix);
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

std::string createPrivateDirectory(const std::string& directory, const char* prefix) {
  std::string name = uniqueNameTemplate(directory, prefix);
  std::vector<char> templ(name.begin(), name.end());
  templ.push_back('\0');
  // mkdtemp creates the directory exclusively with mode 0700.
  if (::mkdtemp(templ.data()) == nullptr) {
    return std::string();
  }
  return std::string(templ.data());
}

bool ensureOwnerOnlyDirectory(const char* path) {
  if (path == nullptr) return false;
  // Creating first and looking afterwards leaves no gap between a check and the creation. Only
  // EEXIST leads on to the checks of what is there.
  if (::mkdir(path, 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st;
  // lstat does not follow a link, so a link to a directory fails S_ISDIR. The mask refuses any
  // right of group or others: 0750 & 077 is 050, while 0700 gives 0.
  return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

int createNewFile(const char* path) { return openRetrying(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600); }

bool writeAll(int descriptor, const void* data, unsigned long length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(descriptor, p, length);
    // On a non-blocking descriptor EAGAIN ends the loop as a failure; only EINTR is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<unsigned long>(n);
  }
  return true;
}

// Ask right after the failing call, since a later library call may overwrite errno.
int lastErrorCode() { return errno; }

bool removeDirectory(const char* path) { return path != nullptr && ::rmdir(path) == 0; }

bool removeFile(const char* path) { return path != nullptr && ::unlink(path) == 0; }

bool renameFile(const char* from, const char* to) {
  return from != nullptr && to != nullptr && std::rename(from, to) == 0;
}

long long fileLength(const char* path) {
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

long long streamPosition(std::FILE* stream) {
  return stream != nullptr ? static_cast<long long>(::ftello(stream)) : -1;
}

bool seekStream(std::FILE* stream, long long position) {
  return stream != nullptr && ::fseeko(stream, static_cast<off_t>(position), SEEK_SET) == 0;
}

bool emptyStream(std::FILE* stream) {
  // The flush must come before the cut, or buffered bytes would reach the file after it. The
  // rewind makes the next write start at 0; from the old position it would leave a gap of zeros.
  if (stream == nullptr || std::fflush(stream) != 0) return false;
  std::rewind(stream);
  return ::ftruncate(::fileno(stream), 0) == 0;
}

std::string currentDirectory() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      return std::string(buffer.data());
    }
    // Only a buffer that is too small is worth another try. Sizes double from 4096, and the last
    // one tried is 2 MiB.
    if (errno != ERANGE || buffer.size() > (1u << 20)) {
      return std::string();
    }
    buffer.resize(buffer.size() * 2);
  }
}

} // namespace platform
} // namespace mervolant
