#include "platform/Clock.h"

#include <time.h>

namespace mervolant {
namespace platform {

std::int64_t counterValue() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::int64_t counterFrequency() { return 1000000000LL; }

std::int64_t systemTickMillis() {
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000LL + ts.tv_nsec / 1000000;
}

bool isWindowsNtFamily() { return false; }

bool hasThreadCpuClock() {
  struct timespec ts;
  return clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0;
}

} // namespace platform
} // namespace mervolant
