#pragma once

#include <cstdint>

namespace wendrix {
namespace platform {

std::uint32_t currentProcessId();

// Sets a variable of this process's environment; a null value removes it.
bool setEnvironmentVariable(const char16_t* name, const char16_t* value);

// Lets process `pid` bring its window to the foreground.
bool allowSetForegroundWindow(std::uint32_t pid);

} // namespace platform
} // namespace wendrix
