#pragma once
#include <cstdint>

namespace mervolant {

// The agent's one clock, in microseconds since its own first use (so its
// values compare only within one process). Never decreases; after the first
// call it costs one counter read and takes no lock. Safe from any thread,
// also when several make their first call at once.
std::int64_t currentTimeMicros();

// The operating-system platform code: 2 on a Windows NT-family system, 1 on
// any other; computed once. (5, a non-Windows platform that the
// instrumentation tests for, is never produced by this build.)
int getPlatformId();

} // namespace mervolant
