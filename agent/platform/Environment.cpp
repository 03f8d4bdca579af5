/*
 * Reads and changes the process environment and derives the user's folders from it. The folder
 * functions go through environmentVariable on each call, so a changed variable shows at once, and
 * they treat an empty variable like an unset one.
 */
#include "platform/Environment.h"

#include <cstdlib>

namespace mervolant {
namespace platform {

std::optional<std::string> environmentVariable(const char* name) {
  // A null name counts as unset. A variable set to "" gives an empty string, not nullopt.
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

bool setEnvironmentVariable(const char* name, const char* value) {
  return name != nullptr && value != nullptr && ::setenv(name, value, 1) == 0;
}

bool unsetEnvironmentVariable(const char* name) { return name != nullptr && ::unsetenv(name) == 0; }

std::string userProfileDirectory() { return environmentVariable("HOME").value_or(std::string()); }

std::string userTempFolder() {
  std::optional<std::string> tmp = environmentVariable("TMPDIR");
  if (tmp && !tmp->empty()) {
    return *tmp;
  }
  return "/tmp";
}

std::string localAppDataFolder() {
  std::optional<std::string> data = environmentVariable("XDG_DATA_HOME");
  if (data && !data->empty()) {
    return *data;
  }
  std::string home = userProfileDirectory();
  if (home.empty()) {
    return home;
  }
  return home + "/.local/share";
}

} // namespace platform
} // namespace mervolant
