#pragma once

// The sampler part of the profiled VM and its thread
// "_mervolant_native_sampler": a periodic tick samples thread states (and,
// in sampling mode, thread stacks) under THREAD_LOCK; telemetry rows come
// from the Java half's Sampler.doSampling.

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <jni.h>
#include <jvmti.h>

#include "core/SamplerSession.h"
#include "cpu/SampledStack.h"

namespace mervolant {

class LiveProfilingSession;
class LiveThreadManager;

// The four counted thread states of a row, by index: runnable '?', waiting
// 'A', blocked '@', net I/O 'B'; -1 for any other code.
int telemetryStateIndex(std::uint8_t code);
// The state a thread counts under: its open override, else net I/O while a
// net-I/O period is open, else blocked while a blocked period is open, else
// its state code.
std::uint8_t countedState(const LiveThreadManager& record);

class LiveSamplerSession : public SamplerSession {
 public:
  LiveSamplerSession(ProfilingSession* session, std::int32_t intervalMs);

  // A new interval (0 or below is 1 ms): the running timer is re-armed at
  // its next tick, and the ticks per 200 ms follow.
  void setInterval(std::int32_t intervalMs);
  std::int32_t interval() const { return _interval.load(std::memory_order_relaxed); }
  std::int32_t ticksPerStateHistory() const { return _ticksPer200.load(std::memory_order_relaxed); }

  // One telemetry row from the Java half (runs the schedule of the periodic
  // work first); returns the telemetry-recording flag.
  bool recordSample(std::int64_t memory1, std::int64_t memory2, const std::int64_t* values1, int count1,
                    const std::int64_t* values2, int count2, const std::int64_t* values3, int count3,
                    std::vector<TelemetryDescription> updates, JNIEnv* env);
  // The row of the current counters (caller holds THREAD_LOCK).
  void appendCurrentRow(std::int64_t now, std::int64_t memory1, std::int64_t memory2, const std::int64_t* values1,
                        int count1, const std::int64_t* values2, int count2, const std::int64_t* values3, int count3);

  // The body of the sampler thread: ticks until the stop flag is set.
  void run(JNIEnv* env);
  void tick(JNIEnv* env);
  // Counts the tick toward the next 200-ms tick.
  void refreshThreadStates();
  // The threads' states into their records and histories and the state
  // counts of the next row: from JVMTI thread states, or without them (IBM
  // VMs) from the records' own states every 200 ms.
  void sampleThreadStates(std::int64_t now, JNIEnv* env);
  // The IBM branch: the records' own states (caller holds THREAD_LOCK).
  void sampleOwnStates(std::int64_t now);
  // The states of the VM's threads that have records (no lock), and their
  // entry into the records (caller holds THREAD_LOCK, records kept alive by
  // holdThreadRecordDeletion).
  std::vector<std::pair<LiveThreadManager*, std::uint8_t>> readThreadStates(JNIEnv* env);
  void applyThreadStates(const std::vector<std::pair<LiveThreadManager*, std::uint8_t>>& states, std::int64_t now);
  // Takes the stacks of the listed live profiled threads in one JVMTI call
  // and moves each thread's tree to its new stack, adding `elapsed` to it,
  // with the extra frames that the threads' Java peers report. Takes
  // THREAD_LOCK itself, but not around the stack walk.
  void sampleStacks(std::int64_t elapsed, JNIEnv* env);
  // Frees the stack buffers (caller holds THREAD_LOCK).
  void clearStackSampleBuffers() { _stackBuffers.clear(); }
  bool isStateHistoryTick() const { return _tickCounter == 0; }
  static void countState(const LiveThreadManager& record, std::int32_t* counts);

  std::int32_t _stateCounts[4] = {0, 0, 0, 0};
  std::int32_t _tickCounter = 0;
  std::atomic<bool> _cpuRecording{false};
  std::atomic<bool> _allocRecording{false};

 private:
  std::atomic<std::int32_t> _interval{1};
  std::atomic<std::int32_t> _ticksPer200{1};
  std::int64_t _lastTickTime = 0;
  // Kept from tick to tick: the buffers are reused.
  std::unordered_map<LiveThreadManager*, std::unique_ptr<SampledStack>> _stackBuffers;
};

// The live sampler part, or null before the first configured session.
LiveSamplerSession* liveSampler();

// Set at the end of the VM and when the front end ends the process: the
// sampler thread leaves its loop after its current wait.
extern std::atomic<bool> gSamplerStop;
// Set when CPU or allocation recording starts: the next stack sample starts
// every thread's stack anew.
extern std::atomic<bool> gResetStackSamples;
// The number of Sampler.doSampling calls so far.
extern std::atomic<std::int64_t> gDoSamplingCalls;

// Creates the sampler part and starts its thread on the first call; later
// calls hand the new interval to the running sampler.
void startSampler(LiveProfilingSession* session, JNIEnv* env);
// Empties the telemetry of the sampler part (when it exists) under THREAD_LOCK.
void resetSamplerData(JNIEnv* env);
// Frees the sampler part's stack buffers (when it exists) under THREAD_LOCK:
// a front end has gone.
void freeSamplerStackBuffers(JNIEnv* env);
// CPU recording in sampling mode switched: the sampler part (when it exists)
// takes stacks while CPU recording is on; switching it on while neither CPU
// nor allocations were sampled starts every thread's stack anew. The caller
// holds THREAD_LOCK.
void setSamplerCpuRecording(bool on);
// The same for allocation recording.
void setSamplerAllocRecording(bool on);
// Sets the stop flag under THREAD_LOCK.
void stopSampler(JNIEnv* env);

} // namespace mervolant
