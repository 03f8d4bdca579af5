#pragma once

namespace mervolant {
namespace platform {

// Raises the interrupt signal (SIGINT) in this process, which lets the JVM
// run its normal shutdown.
void raiseInterruptSignal();

} // namespace platform
} // namespace mervolant
