#pragma once
#include <cstdint>

namespace mervolant {
namespace platform {

// A periodic clock for one waiting thread. Missed periods are not queued:
// a wait returns once per elapsed period at most, and at once when one or
// more periods passed since the previous wait.
class PeriodicTimer {
 public:
  PeriodicTimer() = default;
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Starts (or restarts with a new period) the timer; false when the system
  // gives no timer.
  bool start(std::int32_t periodMs);
  // Blocks until the next period ends (false when the timer is not running
  // or the wait failed; the caller then waits by other means).
  bool waitForTick();
  void stop();
  bool running() const { return _descriptor >= 0; }

 private:
  int _descriptor = -1;
};

} // namespace platform
} // namespace mervolant
