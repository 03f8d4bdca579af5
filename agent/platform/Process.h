#pragma once

namespace mervolant {
namespace platform {

// Ends the process at once with the given exit code, without running global
// destructors or atexit handlers: agent threads and JVMTI callbacks may still
// be running and use global objects.
[[noreturn]] void exitProcessNow(int code);

// Ends the process abnormally (core dump where enabled).
[[noreturn]] void abortProcess();

} // namespace platform
} // namespace mervolant
