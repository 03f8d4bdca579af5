#pragma once
#include <string>

namespace mervolant {
namespace platform {

// The full path of the binary (shared library or executable) that contains
// this code, as the loader knows it; empty when it cannot be found.
std::string pathOfThisModule();

// The directory part of a path ("/a/b/c.so" gives "/a/b"; a path without a
// separator gives "."; the root stays "/").
std::string parentDirectory(const std::string& path);

} // namespace platform
} // namespace mervolant
