#pragma once

// The switches of CPU recording, method statistics and the call tracer, as
// the front end's commands (38, 64, 71), the recording requests and the Java
// API's controller set them, with the pending flags the status command
// reports once.

#include <atomic>
#include <cstdint>

#include <jni.h>

namespace mervolant {

class CpuProfilingSession;
class DataReader;

extern std::atomic<bool> gCallTracing;
extern std::atomic<bool> gTraceFilteredMethods;
extern std::atomic<std::int32_t> gCallTraceLimit;

// Pending until the next status: thread dumps, method statistics, call traces.
struct CpuPendingFlags {
  std::atomic<bool> threadDumps{false};
  std::atomic<bool> methodStats{false};
  std::atomic<bool> callTraces{false};
};
extern CpuPendingFlags gCpuPending;

// CPU recording on or off (mask 12): the recorded data is reset when asked,
// the Java half is told, and in sampling mode the sampler's CPU switch follows.
void setCpuRecording(CpuProfilingSession* cpu, bool on, bool reset, JNIEnv* env);
// Marks every thread's data for reset and drops the merged trees of ended
// threads (the caller may hold mask 12).
void resetRecordedData(CpuProfilingSession* cpu, JNIEnv* env);
// At a front end's disconnect (mask 12): the reset of resetRecordedData for
// the profiled threads and both views, without the status flag and with
// the script methods kept.
void clearSessionData(CpuProfilingSession* cpu, JNIEnv* env);
// Dynamic instrumentation only (THREAD_LOCK): switched off while the Java
// half records no call trees any more, every thread's stack starts from its
// root; switched on after the Java half recorded none (wasRecordingTrees
// false), every thread captures its real stack again at its next entry.
void resetThreadStacks(CpuProfilingSession* cpu, bool on, bool wasRecordingTrees, JNIEnv* env);
// Method statistics on or off (dynamic instrumentation only). Takes mask 12
// at once, so that no thread start can come between the two locks.
void setMethodStatsRecording(CpuProfilingSession* cpu, bool on, bool fromFrontEnd, JNIEnv* env);
// The call tracer on or off (dynamic instrumentation only); mask 12 as above.
void setCallTracing(CpuProfilingSession* cpu, bool on, bool traceFiltered, bool clear, std::int32_t limit,
                    bool fromFrontEnd, JNIEnv* env);

// Command 38: byte on, then the tracking ids.
void handleRecordingCommand(CpuProfilingSession* cpu, DataReader* reader, JNIEnv* env);
// Command 64: byte on, byte traceFiltered, int limit; the list starts empty.
void handleCallTracerCommand(CpuProfilingSession* cpu, DataReader* reader, JNIEnv* env);
// Reads int n and n tracking ids and hands them to the Java half, then -1.
void setAgentTracking(DataReader* reader, JNIEnv* env);

} // namespace mervolant
