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
// instrumentation tests for, is never produced by this build.) It names the
// system only: whether a thread's CPU time can be read is
// isThreadCpuTimePlatform.
int getPlatformId();

// Whether the platform gives real per-thread CPU times, so that code written
// for the NT platform (platform code 2) takes the thread's CPU time from the
// JVM (JVMTI GetCurrentThreadCpuTime) instead of estimating it. True on the
// NT platform and on Linux; computed once. Whether the JVM granted the
// capability is gThreadCpuTime (core/StartupState.h).
bool isThreadCpuTimePlatform();

} // namespace mervolant
