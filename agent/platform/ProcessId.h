#pragma once

namespace mervolant {
namespace platform {

// The id of the current process.
int currentProcessId();

} // namespace platform
} // namespace mervolant
