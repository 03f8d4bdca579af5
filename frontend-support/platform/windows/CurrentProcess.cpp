#include "CurrentProcess.h"

#include "WindowsHandles.h"

namespace wendrix {
namespace platform {

std::uint32_t currentProcessId() { return GetCurrentProcessId(); }

bool setEnvironmentVariable(const char16_t* name, const char16_t* value) {
  return name && SetEnvironmentVariableW(wide(name), wide(value));
}

bool allowSetForegroundWindow(std::uint32_t pid) { return AllowSetForegroundWindow(pid); }

} // namespace platform
} // namespace wendrix
