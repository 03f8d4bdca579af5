#pragma once
#include <cstdint>

namespace mervolant {
namespace platform {

// A monotonic high-resolution counter: counterValue() ticks, counterFrequency()
// ticks per second. counterFrequency() is 0 when no such counter exists.
std::int64_t counterValue();
std::int64_t counterFrequency();
// Whether counterValue is the CPU's time-stamp counter, which readTsc then
// reads without a call.
bool counterIsTsc();
inline std::int64_t readTsc() {
#if defined(__x86_64__)
  return static_cast<std::int64_t>(__builtin_ia32_rdtsc());
#else
  return counterValue();
#endif
}

// Milliseconds since the system started (the fallback clock).
std::int64_t systemTickMillis();

// True on a Windows NT-family system; the agent's platform code derives from it.
bool isWindowsNtFamily();

// True when the system keeps a CPU-time clock for every thread, so that a
// JVM can answer a thread's own CPU time (Linux: CLOCK_THREAD_CPUTIME_ID).
bool hasThreadCpuClock();

} // namespace platform
} // namespace mervolant
