#include "platform/Clock.h"

#include <cstdio>
#include <cstring>
#include <time.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace mervolant {
namespace platform {

namespace {

std::int64_t monotonicNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The counter behind counterValue: the CPU's time-stamp counter where it is
// invariant and the kernel itself keeps time with it (it then runs at one
// rate on every core), the monotonic clock otherwise. Reading the
// time-stamp counter costs a fraction of a clock_gettime call, and the
// instrumented calls read the clock twice per call.
struct Counter {
  bool tsc;
  std::int64_t frequency;
};

bool kernelKeepsTimeWithTsc() {
  std::FILE* f = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
  if (f == nullptr) return false;
  char name[32] = {};
  bool tsc = std::fgets(name, sizeof name, f) != nullptr && std::strcmp(name, "tsc\n") == 0;
  std::fclose(f);
  return tsc;
}

#if defined(__x86_64__)
bool invariantTsc() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_max(0x80000000u, nullptr) < 0x80000007u) return false;
  __get_cpuid(0x80000007u, &a, &b, &c, &d);
  return (d & (1u << 8)) != 0;
}

// Ticks per second, measured against the monotonic clock over 10 ms.
std::int64_t measureTscFrequency() {
  const std::int64_t t0 = monotonicNanos();
  const std::uint64_t c0 = __rdtsc();
  std::int64_t t1 = t0;
  while (t1 - t0 < 10000000) t1 = monotonicNanos();
  const std::uint64_t c1 = __rdtsc();
  return static_cast<std::int64_t>(static_cast<double>(c1 - c0) * 1e9 / static_cast<double>(t1 - t0));
}
#endif

Counter chooseCounter() {
#if defined(__x86_64__)
  if (invariantTsc() && kernelKeepsTimeWithTsc()) {
    std::int64_t frequency = measureTscFrequency();
    if (frequency > 1000000) return Counter{true, frequency};
  }
#endif
  return Counter{false, 1000000000LL};
}

// Chosen once, on first use; trivially destructible.
const Counter& counter() {
  static const Counter c = chooseCounter();
  return c;
}

} // namespace

std::int64_t counterValue() {
#if defined(__x86_64__)
  if (counter().tsc) return static_cast<std::int64_t>(__rdtsc());
#endif
  return monotonicNanos();
}

std::int64_t counterFrequency() { return counter().frequency; }

bool counterIsTsc() { return counter().tsc; }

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
