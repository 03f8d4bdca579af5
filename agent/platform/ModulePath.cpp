/*
 * Finds the file this code was loaded from by asking the loader which module holds the address of
 * gModuleAnchor, and cuts paths to their parent by text alone.
 */
#include "platform/ModulePath.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

namespace mervolant {
namespace platform {

namespace {
// An address inside this module for the loader to look up.
int gModuleAnchor;
} // namespace

std::string pathOfThisModule() {
  Dl_info info;
  if (dladdr(static_cast<const void*>(&gModuleAnchor), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0') {
    return std::string();
  }
  char* resolved = realpath(info.dli_fname, nullptr);
  // Without a resolved path the loader's own name is returned, which may be relative.
  if (resolved == nullptr) return std::string(info.dli_fname);
  std::string path(resolved);
  free(resolved);
  return path;
}

std::string parentDirectory(const std::string& path) {
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? std::string(".") : std::string("/");
  std::string::size_type slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  // Skips repeated separators: "/a//b/" has end 4, slash 3 and keep 1, which gives "/a".
  std::string::size_type keep = path.find_last_not_of('/', slash);
  if (keep == std::string::npos) return "/";
  return path.substr(0, keep + 1);
}

} // namespace platform
} // namespace mervolant
