#include "platform/ProcessId.h"

#include <unistd.h>

namespace mervolant {
namespace platform {

int currentProcessId() { return static_cast<int>(getpid()); }

} // namespace platform
} // namespace mervolant
