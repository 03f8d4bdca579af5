#include "runtime/Clock.h"

#include "platform/Clock.h"

namespace mervolant {
namespace {

struct ClockState {
  bool counterAvailable;
  double ticksPerMicrosecond;
  std::int64_t start;
};

ClockState readClockState() {
  const std::int64_t frequency = platform::counterFrequency();
  if (frequency <= 0) {
    return ClockState{false, 0.0, 0};
  }
  return ClockState{true, static_cast<double>(frequency) / 1000000.0, platform::counterValue()};
}

// Initialised exactly once, on first use, even when threads race to it (a
// function-local static); trivially destructible, so nothing runs at exit.
const ClockState& clockState() {
  static const ClockState state = readClockState();
  return state;
}

} // namespace

std::int64_t currentTimeMicros() {
  const ClockState& s = clockState();
  if (s.counterAvailable) {
    return static_cast<std::int64_t>(static_cast<double>(platform::counterValue() - s.start) / s.ticksPerMicrosecond);
  }
  return platform::systemTickMillis() * 1000;
}

int getPlatformId() {
  static const int id = platform::isWindowsNtFamily() ? 2 : 1;
  return id;
}

bool isThreadCpuTimePlatform() {
  static const bool available = getPlatformId() == 2 || platform::hasThreadCpuClock();
  return available;
}

} // namespace mervolant
