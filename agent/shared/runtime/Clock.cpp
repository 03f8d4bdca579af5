#include "runtime/Clock.h"

#include "platform/Clock.h"

namespace mervolant {
namespace {

// Microseconds are ticks times `scale` / 2^32 (fixed point: no division on
// the clock's path).
struct ClockState {
  bool counterAvailable;
  bool tsc;
  std::uint64_t scale;
  std::int64_t start;
};

ClockState readClockState() {
  const std::int64_t frequency = platform::counterFrequency();
  if (frequency <= 0) {
    return ClockState{false, false, 0, 0};
  }
  const std::uint64_t scale = (std::uint64_t{1000000} << 32) / static_cast<std::uint64_t>(frequency);
  return ClockState{true, platform::counterIsTsc(), scale, platform::counterValue()};
}

// Initialised exactly once, on first use, even when threads race to it (a
// function-local static); trivially destructible, so nothing runs at exit.
const ClockState& clockState() {
  static const ClockState state = readClockState();
  return state;
}

std::int64_t microsOfTicks(const ClockState& s, std::int64_t counter) {
  const std::int64_t ticks = counter - s.start;
  if (ticks <= 0) return 0;
  const auto t = static_cast<std::uint64_t>(ticks);
  return static_cast<std::int64_t>((t >> 32) * s.scale + (((t & 0xFFFFFFFFu) * s.scale) >> 32));
}

// Without the time-stamp counter (out of line: the counter's path makes no call).
__attribute__((noinline)) std::int64_t otherClockMicros(const ClockState& s) {
  if (s.counterAvailable) return microsOfTicks(s, platform::counterValue());
  return platform::systemTickMillis() * 1000;
}

} // namespace

std::int64_t currentTimeMicros() {
  const ClockState& s = clockState();
  if (__builtin_expect(!s.tsc, 0)) return otherClockMicros(s);
  return microsOfTicks(s, platform::readTsc());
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
