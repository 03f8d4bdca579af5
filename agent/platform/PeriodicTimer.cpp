/*
 * Drives a periodic tick from a timerfd: start arms it, waitForTick blocks reading it and stop
 * closes it. Starting again rearms the same descriptor.
 */
#include "platform/PeriodicTimer.h"

#include <cerrno>
#include <cstdint>

#include <sys/timerfd.h>
#include <unistd.h>

namespace mervolant {
namespace platform {

PeriodicTimer::~PeriodicTimer() { stop(); }

bool PeriodicTimer::start(std::int32_t periodMs) {
  // A period of 0 would disarm the timer, and a wait would then never end.
  if (periodMs < 1) periodMs = 1;
  if (_descriptor < 0) {
    _descriptor = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (_descriptor < 0) return false;
  }
  itimerspec spec{};
  // 1500 ms becomes 1 s and 500000000 ns.
  spec.it_interval.tv_sec = periodMs / 1000;
  spec.it_interval.tv_nsec = static_cast<long>(periodMs % 1000) * 1000000L;
  spec.it_value = spec.it_interval;
  if (::timerfd_settime(_descriptor, 0, &spec, nullptr) != 0) {
    stop();
    return false;
  }
  return true;
}

bool PeriodicTimer::waitForTick() {
  if (_descriptor < 0) return false;
  std::uint64_t expirations = 0;
  ssize_t n;
  do {
    // The read returns the expirations so far and resets them, so three missed periods end one
    // wait.
    n = ::read(_descriptor, &expirations, sizeof expirations);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof expirations);
}

void PeriodicTimer::stop() {
  if (_descriptor >= 0) {
    ::close(_descriptor);
    _descriptor = -1;
  }
}

} // namespace platform
} // namespace mervolant
