#pragma once
#include <optional>
#include <string>

#include "platform/Environment.h"

namespace mervolant {
namespace test {

// Sets (or, with a null value, removes) an environment variable of the test
// process and gives it back its earlier value, or its absence, when the
// object goes away, however the test changed it in between.
class ScopedEnvironmentVariable {
public:
  ScopedEnvironmentVariable(const char* name, const char* value)
      : m_name(name), m_saved(platform::environmentVariable(name)) {
    set(value);
  }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;
  ~ScopedEnvironmentVariable() { set(m_saved ? m_saved->c_str() : nullptr); }

  void set(const char* value) {
    if (value != nullptr) {
      platform::setEnvironmentVariable(m_name.c_str(), value);
    } else {
      platform::unsetEnvironmentVariable(m_name.c_str());
    }
  }

private:
  std::string m_name;
  std::optional<std::string> m_saved;
};

} // namespace test
} // namespace mervolant
