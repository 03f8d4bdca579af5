#pragma once

#include <cstdint>

namespace wendrix {
namespace platform {

// Starts `commandLine` (a writable buffer: process creation may change it) as
// it is, without a shell, with the token and the environment of the user of
// process `pid`, waits for it and returns its exit code. Failing to enable
// SeDebugPrivilege gives stagedFailure(1, error) and failing to open the
// process stagedFailure(2, error); every later failure gives the bare Windows
// error code, which cannot be told apart from an exit code. Without the
// user's environment block the process is not started.
std::uint64_t runAsUserOf(std::uint32_t pid, char16_t* commandLine);

} // namespace platform
} // namespace wendrix
