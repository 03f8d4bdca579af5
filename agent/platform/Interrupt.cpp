#include "platform/Interrupt.h"

#include <signal.h>
#include <unistd.h>

namespace mervolant {
namespace platform {

// Sent to the process (not only the calling thread), so that whichever thread
// the JVM handles it on sees it.
void raiseInterruptSignal() { kill(getpid(), SIGINT); }

} // namespace platform
} // namespace mervolant
