#include "instrument/ClassDumps.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/Files.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

namespace {

constexpr std::size_t kMaxFileName = 255;  // NAME_MAX on Linux file systems

// The folder, made on first use; empty when it could not be made safely.
// Guarded by CLASS_LOCK like the transformer.
bool gFolderTried = false;
std::string& gFolder = *new std::string();

} // namespace

bool classDumpFileName(const char* className, const char* suffix, char* out, std::size_t capacity) {
  std::size_t n = std::strlen(className);
  std::size_t total = n + std::strlen(suffix) + 6;
  if (n == 0 || className[0] == '.' || className[0] == '/' || total > kMaxFileName || total + 1 > capacity) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    char c = className[i];
    if (c == '\\') return false;
    out[i] = c == '/' ? '.' : c;
  }
  out[n] = '\0';
  std::strcat(out, suffix);
  std::strcat(out, ".class");
  return out[0] != '.';
}

void saveClassFile(const char* className, const char* suffix, const std::uint8_t* bytes, std::int32_t length) {
  if (!gFolderTried) {
    gFolderTried = true;
    std::string folder = MessageUtil::getDebugFileName() + ".classes";
    if (platform::ensureOwnerOnlyDirectory(folder.c_str())) gFolder = folder;
  }
  char name[kMaxFileName + 1];
  if (gFolder.empty() || !classDumpFileName(className, suffix, name, sizeof name)) {
    MessageUtil::debugOut("write error for %s\n", className);
    return;
  }
  std::string path = gFolder + "/" + name;
  int fd = platform::createNewFile(path.c_str());
  if (fd < 0) {
    // An earlier dump of the same class in our own folder: replace it.
    platform::removeFile(path.c_str());
    fd = platform::createNewFile(path.c_str());
  }
  if (fd < 0) {
    MessageUtil::debugOut("could not open %s %d\n", path.c_str(), platform::lastErrorCode());
    return;
  }
  if (!platform::writeAll(fd, bytes, static_cast<unsigned long>(length))) {
    MessageUtil::debugOut("write error for %s\n", className);
  }
  platform::closeFile(fd);
}

} // namespace mervolant
