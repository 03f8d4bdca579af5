#pragma once

#include <cstdint>

namespace wendrix {
namespace platform {

// Whether the user of process `pid` may open `path` with `desiredAccess`
// (generic rights are mapped with the file mapping): 1 or 0. A failure gives
// stagedFailure(stage, error): 1 enabling SeDebugPrivilege, 2 opening the
// process, 3 asking for the size of the file's security descriptor, 4 reading
// it, 5 opening the process's token, 6 duplicating it for impersonation,
// 7 the access check. A null path fails at stage 3.
std::uint64_t checkFileAccess(std::uint32_t pid, const char16_t* path, std::uint32_t desiredAccess);

} // namespace platform
} // namespace wendrix
