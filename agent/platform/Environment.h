#pragma once
#include <optional>
#include <string>

namespace mervolant {
namespace platform {

// The value of an environment variable of the process, or nothing when unset.
std::optional<std::string> environmentVariable(const char* name);

// Sets (replacing) or removes an environment variable of the process.
bool setEnvironmentVariable(const char* name, const char* value);
bool unsetEnvironmentVariable(const char* name);

// The user's profile directory ($HOME); empty when unknown.
std::string userProfileDirectory();

// The user's temporary folder ($TMPDIR, else /tmp).
std::string userTempFolder();

// The user's local application-data folder ($XDG_DATA_HOME, else
// $HOME/.local/share); empty when unknown.
std::string localAppDataFolder();

} // namespace platform
} // namespace mervolant
