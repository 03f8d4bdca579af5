/*
 * Runs the periodic sampler: an agent thread wakes at the set interval, refreshes thread states,
 * adds the threads' stacks to their call trees and lets the heap part settle its frees. Calls that
 * go over the VM's threads are made without THREAD_LOCK. Between choosing records and applying the
 * answers, holdThreadRecordDeletion keeps the record pointers valid. Telemetry rows are added
 * separately through recordSample and use the state counts that the last tick left behind. Other
 * threads steer the loop through atomics: the interval, the two recording switches and the stop
 * flag.
 */
#include "wiring/LiveSamplerSession.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/AgentOptions.h"
#include "heap/LiveHeapProfilingSession.h"
#include "core/ClassProfilingSession.h"
#include "core/JavaBridge.h"
#include "core/LiveProfilingSession.h"
#include "core/SessionLock.h"
#include "core/SessionSettings.h"
#include "wiring/Startup.h"
#include "wiring/StartupConfig.h"
#include "core/StartupState.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/SampledStack.h"
#include "cpu/ThreadLifecycle.h"
#include "platform/PeriodicTimer.h"
#include "runtime/Clock.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

std::atomic<bool> gSamplerStop{false};
// A one-time request: setSamplerRecording raises it and the next stack sample takes it back with
// an exchange.
std::atomic<bool> gResetStackSamples{false};
std::atomic<std::int64_t> gDoSamplingCalls{0};

namespace {

constexpr const char* kSamplerThreadName = "_mervolant_native_sampler";

} // namespace

// The order is the precedence. An override beats network I/O, which beats a monitor wait, which
// beats the stored state. A record stored as runnable with _netIoDepth 1 therefore counts as
// network I/O.
std::uint8_t countedState(const LiveThreadManager& record) {
  if (record._overrideDepth > 0) return record._overrideState;
  if (record._netIoDepth > 0) return THREAD_NET_IO;
  if (record._blockedStart > 0) return THREAD_BLOCKED;
  return record._stateCode.load(std::memory_order_relaxed);
}

// Gives the slot in _stateCounts. Codes without a slot, such as that of an ended thread, give -1
// and are left out by countState.
int telemetryStateIndex(std::uint8_t code) {
  switch (code) {
    case THREAD_RUNNABLE: return 0;
    case THREAD_WAITING: return 1;
    case THREAD_BLOCKED: return 2;
    case THREAD_NET_IO: return 3;
    default: return -1;
  }
}

LiveSamplerSession::LiveSamplerSession(ProfilingSession* session, std::int32_t intervalMs)
    : SamplerSession(session) {
  setInterval(intervalMs);
}

// Both values are derived from the same requested interval and stored without a lock. The sampler
// thread picks them up on a later tick, so the interval can be changed while it runs.
void LiveSamplerSession::setInterval(std::int32_t intervalMs) {
  _interval.store(effectiveSamplingInterval(intervalMs), std::memory_order_relaxed);
  _ticksPer200.store(ticksPer200Ms(intervalMs), std::memory_order_relaxed);
}

void LiveSamplerSession::appendCurrentRow(std::int64_t now, std::int64_t memory1, std::int64_t memory2,
                                          const std::int64_t* values1, int count1, const std::int64_t* values2,
                                          int count2, const std::int64_t* values3, int count3) {
  TelemetryRowInput row;
  row.nowMicros = now;
  row.unfilteredClasses = gUnfilteredClassCount.load(std::memory_order_relaxed);
  row.filteredClasses = gFilteredClassCount.load(std::memory_order_relaxed);
  row.liveObjects = gTelemetryLiveObjects.load(std::memory_order_relaxed);
  row.liveArrays = gTelemetryLiveArrays.load(std::memory_order_relaxed);
  // Frees and allocations are taken with an exchange, so each one lands in exactly one row, while
  // the live totals above are running values and are just read. After 30 frees the row shows 30
  // and the next one starts from 0.
  row.freed = gTelemetryFreedObjects.exchange(0, std::memory_order_relaxed);
  row.allocated = gTelemetryAllocations.exchange(0, std::memory_order_relaxed);
  row.memory1 = memory1;
  row.memory2 = memory2;
  // These are the counts of the last state sample; no threads are counted here.
  for (int i = 0; i < 4; ++i) row.stateCounts[i] = _stateCounts[i];
  row.values1 = values1;
  row.count1 = count1;
  row.values2 = values2;
  row.count2 = count2;
  row.values3 = values3;
  row.count3 = count3;
  appendRow(row);
}

bool LiveSamplerSession::recordSample(std::int64_t memory1, std::int64_t memory2, const std::int64_t* values1,
                                      int count1, const std::int64_t* values2, int count2,
                                      const std::int64_t* values3, int count3,
                                      std::vector<TelemetryDescription> updates, JNIEnv* env) {
  // fetch_add answers the value before the addition, so the first call gets number 1.
  std::int64_t call = gDoSamplingCalls.fetch_add(1, std::memory_order_relaxed) + 1;
  SamplingSchedule schedule = samplingScheduleFor(call, gAgentOptions.testDeadTree);
  CpuProfilingSession* cpu = gSession->_cpuSession;
  if (schedule.tuneOverhead && cpu != nullptr && jvmti() != nullptr) {
    cpu->findOverheadHotspots(gSession->_settings, env);
  }
  // Before THREAD_LOCK: the fold takes DEAD_THREADS_LOCK, which comes first.
  // Also whenever the ended threads kept in memory pass their bound.
  const bool overBound = endedThreadsOverBound();
  if ((schedule.foldDeadThreads || overBound) && cpu != nullptr && jvmti() != nullptr) {
    cpu->foldEndedThreads(threadRecordList(), gThreadClock.now(), env, overBound);
  }
  // The overhead tuning and the folding above run whether or not telemetry records. Without
  // recording, the row and the updates passed in are dropped.
  if (!gVmTelemetryRecording.load()) return false;
  std::int64_t now = currentTimeMicros();
  // The row and its updates go in under one lock, so a reader that holds THREAD_LOCK sees both or
  // neither.
  SessionLock lock(_session, THREAD_LOCK, env);
  appendCurrentRow(now, memory1, memory2, values1, count1, values2, count2, values3, count3);
  for (TelemetryDescription& update : updates) addUpdate(std::move(update));
  return true;
}

void LiveSamplerSession::refreshThreadStates() {
  // With _ticksPer200 at 40 the counter runs up to 39 and the 40th tick brings it back to 0, the
  // tick that does the work below. Comparing with >= also covers a limit that has shrunk: a
  // counter at 30 wraps on the next tick when the limit drops to 10.
  if (++_tickCounter >= _ticksPer200.load(std::memory_order_relaxed)) _tickCounter = 0;
  if (_tickCounter != 0) return;
  for (LiveThreadManager* record : liveThreadRecordList()) {
    if (!record->_excluded.load(std::memory_order_relaxed)) record->reserveStateHistory();
  }
}

void LiveSamplerSession::countState(const LiveThreadManager& record, std::int32_t* counts) {
  int index = telemetryStateIndex(countedState(record));
  if (index >= 0) ++counts[index];
}

void LiveSamplerSession::sampleThreadStates(std::int64_t now, JNIEnv* env) {
  if (!gJvmtiThreadStates) {
    sampleOwnStates(now);
    return;
  }
  // The VM's answers are read without THREAD_LOCK (a JVMTI call per thread)
  // and put into the records under it.
  {
    // Deletion is put on hold before the raw record pointers are read from thread-local storage,
    // so that a thread ending meanwhile does not leave a dangling pointer in the list.
    SessionLock lock(_session, THREAD_LOCK, env);
    holdThreadRecordDeletion(true);
  }
  std::vector<std::pair<LiveThreadManager*, std::uint8_t>> states = readThreadStates(env);
  SessionLock lock(_session, THREAD_LOCK, env);
  // An empty list also means that the VM could not be asked. The previous counts then stay,
  // instead of dropping to zero.
  if (!states.empty()) applyThreadStates(states, now);
  // Has to run on both paths, as it ends the hold taken above.
  holdThreadRecordDeletion(false);
}

void LiveSamplerSession::sampleOwnStates(std::int64_t now) {
  // Without JVMTI thread states (IBM VMs) the records' own states are taken
  // into the history every 200 ms; the counts keep their values in between.
  if (!isStateHistoryTick()) return;
  std::int32_t counts[4] = {0, 0, 0, 0};
  for (LiveThreadManager* record : liveThreadRecordList()) {
    if (record->_excluded.load(std::memory_order_relaxed)) continue;
    record->setThreadState(record->_stateCode.load(std::memory_order_relaxed), now, true);
    countState(*record, counts);
  }
  // Counted in a local array first, so _stateCounts goes from one complete result to the next.
  for (int i = 0; i < 4; ++i) _stateCounts[i] = counts[i];
  setSampledRunnableThreads(counts[0]);
}

std::vector<std::pair<LiveThreadManager*, std::uint8_t>> LiveSamplerSession::readThreadStates(JNIEnv* env) {
  std::vector<std::pair<LiveThreadManager*, std::uint8_t>> states;
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr || env == nullptr) return states;
  jint threadCount = 0;
  jthread* threads = nullptr;
  // GetAllThreads returns a local reference for each thread. The sampler loop does not return to
  // Java between ticks, so without a frame of its own these references would pile up.
  if (env->PushLocalFrame(128) != 0) {
    // A failed PushLocalFrame leaves an OutOfMemoryError pending, and no frame to pop.
    env->ExceptionClear();
    return states;
  }
  if (ti->GetAllThreads(&threadCount, &threads) == JVMTI_ERROR_NONE) {
    // The frame holds one reference per thread of the VM.
    ensureLocalCapacity(env, threadCount);
    states.reserve(static_cast<std::size_t>(threadCount));
    for (jint i = 0; i < threadCount; ++i) {
      void* stored = nullptr;
      // Only threads with a record are profiled threads.
      if (ti->GetThreadLocalStorage(threads[i], &stored) != JVMTI_ERROR_NONE || stored == nullptr) continue;
      jint state = 0;
      if (ti->GetThreadState(threads[i], &state) != JVMTI_ERROR_NONE) continue;
      // A thread whose state has no code is still listed, with 0; applyThreadStates then leaves
      // its stored state alone but counts it.
      states.emplace_back(static_cast<LiveThreadManager*>(stored), static_cast<std::uint8_t>(seededStateCode(state)));
    }
    // Frees the array alone; the thread references in it go with the local frame.
    ti->Deallocate(reinterpret_cast<unsigned char*>(threads));
  } else {
    states.clear();
  }
  env->PopLocalFrame(nullptr);
  return states;
}

void LiveSamplerSession::applyThreadStates(const std::vector<std::pair<LiveThreadManager*, std::uint8_t>>& states,
                                           std::int64_t now) {
  std::int32_t counts[4] = {0, 0, 0, 0};
  for (const auto& [record, sampled] : states) {
    // A thread can have ended after its state was read. Its record is still readable because
    // deletion is on hold, but the outdated answer must not bring it back to life.
    if (record == gFallbackThreadRecord || record->_excluded.load(std::memory_order_relaxed) ||
        record->_stateCode.load(std::memory_order_relaxed) == THREAD_ENDED) {
      continue;
    }
    if (sampled != 0) record->setThreadState(sampled, now, isStateHistoryTick());
    // Counted through countedState rather than from the VM's answer: a thread inside a socket read
    // is runnable to the VM but belongs in slot 3 while its _netIoDepth is above 0.
    countState(*record, counts);
  }
  for (int i = 0; i < 4; ++i) _stateCounts[i] = counts[i];
  setSampledRunnableThreads(counts[0]);
}

namespace {

// One thread of a stack sample: its record, its thread and Java peer (local
// references), and the extra frames its peer reported.
struct SampledThread {
  LiveThreadManager* record;
  jthread thread;
  jobject peer;
  // Both fields keep these defaults when the thread has no peer, the peer asks for nothing or the
  // walk fails.
  jint extraCount = 0;
  jlongArray extra = nullptr;
};

} // namespace

void LiveSamplerSession::sampleStacks(std::int64_t elapsed, JNIEnv* env) {
  // Under THREAD_LOCK the threads are chosen and, after the stack walk,
  // their trees updated; the walk itself (a VM operation over all threads)
  // and the calls into the threads' Java peers run without it, so that
  // thread starts and the communication thread never wait for them. Records
  // freed at a thread's end meanwhile wait until the update is done.
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr || env == nullptr) return;
  std::vector<SampledThread> taken;
  // Becomes the next _stackBuffers. Buffers of threads that are sampled now move over, and the
  // rest are dropped when the old map is replaced.
  std::unordered_map<LiveThreadManager*, std::unique_ptr<SampledStack>> buffers;
  const int depth = gSession->_samplingStackSize;
  {
    SessionLock lock(_session, THREAD_LOCK, env);
    bool reset = gResetStackSamples.exchange(false);
    if (reset) _stackBuffers.clear();
    std::vector<LiveThreadManager*>& listed = liveThreadRecordList();
    if (listed.empty()) return;
    // Two local references per thread (thread and peer), and a few for the calls.
    if (env->PushLocalFrame(static_cast<jint>(2 * listed.size()) + 200) != 0) {
      env->ExceptionClear();
      return;
    }
    taken.reserve(listed.size());
    for (LiveThreadManager* record : listed) {
      // Ended and excluded threads are passed over, as are records that lack the thread reference
      // or the thread's info.
      if (record->_stateCode.load(std::memory_order_relaxed) == THREAD_ENDED ||
          record->_excluded.load(std::memory_order_relaxed) || record->_threadRef == nullptr ||
          record->_threadInfo == nullptr) {
        continue;
      }
      // The local reference also keeps the thread object alive until the walk and the peer calls
      // are done.
      jobject thread = env->NewLocalRef(record->_threadRef);
      if (thread == nullptr) continue;  // already collected
      // Puts the record back at the root with an empty stack, so that a new recording does not
      // continue from the position of an earlier one.
      if (reset) {
        record->_depth = 0;
        record->_currentNode = record->_cpuRoot;
        record->_stackCaptured = false;
        record->_probeDepth = 0;
      }
      // The map's key is a bare address, which a later record can reuse after a free. The buffer
      // is therefore also asked whether it belongs to this record before it is carried over.
      auto previous = _stackBuffers.find(record);
      std::unique_ptr<SampledStack> buffer =
          previous != _stackBuffers.end() && previous->second->belongsTo(record)
              ? std::move(previous->second)
              : std::make_unique<SampledStack>(record, depth);
      buffers.emplace(record, std::move(buffer));
      jobject peer = record->_javaPeer != nullptr ? env->NewLocalRef(record->_javaPeer) : nullptr;
      taken.push_back(SampledThread{record, static_cast<jthread>(thread), peer});
    }
    // Taken before the lock is released and only with threads to sample, so the early return below
    // has no hold to end.
    if (!taken.empty()) holdThreadRecordDeletion(true);
  }
  if (taken.empty()) {
    _stackBuffers = std::move(buffers);
    env->PopLocalFrame(nullptr);
    return;
  }
  const bool peers = initRequestStateMethod != nullptr && getRequestCountMethod != nullptr &&
                     getRequestsMethod != nullptr;
  // The peers are initialised before the walk and questioned after it. An exception from one peer
  // is cleared so that the next can be called.
  for (SampledThread& t : taken) {
    if (t.peer != nullptr && peers) {
      env->CallVoidMethod(t.peer, initRequestStateMethod);
      if (env->ExceptionCheck()) env->ExceptionClear();
    }
  }
  std::vector<jthread> threads;
  threads.reserve(taken.size());
  // JVMTI answers in the order of this list, so infos[i] belongs to taken[i] in the loops below.
  for (const SampledThread& t : taken) threads.push_back(t.thread);
  jvmtiStackInfo* infos = nullptr;
  // One call for the whole list gives stacks that were collected at the same moment.
  const bool walked = ti->GetThreadListStackTraces(static_cast<jint>(threads.size()), threads.data(), depth, &infos) ==
                      JVMTI_ERROR_NONE;
  if (walked) {
    // The peers' requests: extra frames of their threads below the sampled stack.
    for (std::size_t i = 0; i < taken.size(); ++i) {
      SampledThread& t = taken[i];
      if (t.peer == nullptr || !peers || infos[i].state == JVMTI_THREAD_STATE_TERMINATED) continue;
      t.extraCount = env->CallIntMethod(t.peer, getRequestCountMethod);
      if (env->ExceptionCheck()) {
        env->ExceptionClear();
        t.extraCount = 0;
      }
      if (t.extraCount > 0) {
        t.extra = static_cast<jlongArray>(env->CallObjectMethod(t.peer, getRequestsMethod));
        if (env->ExceptionCheck()) {
          env->ExceptionClear();
          t.extra = nullptr;
        }
      }
    }
  }
  {
    SessionLock lock(_session, THREAD_LOCK, env);
    if (walked) {
      for (std::size_t i = 0; i < taken.size(); ++i) {
        const jvmtiStackInfo& info = infos[i];
        LiveThreadManager* record = taken[i].record;
        // The thread may have ended during the walk or since; its tree is then left as it was.
        if (info.state == JVMTI_THREAD_STATE_TERMINATED ||
            record->_stateCode.load(std::memory_order_relaxed) == THREAD_ENDED) {
          continue;
        }
        // Only records whose state is left to the sampler are changed here. A VM state without a
        // code is stored as waiting.
        if (record->_samplerStateOnly || (!gIbmVm && !record->_lockManagerState)) {
          std::uint8_t code = static_cast<std::uint8_t>(seededStateCode(info.state));
          record->_stateCode.store(code != 0 ? code : static_cast<std::uint8_t>(THREAD_WAITING),
                                   std::memory_order_relaxed);
        }
        jlong* extra = nullptr;
        jint extraCount = 0;
        if (taken[i].extra != nullptr) {
          // Count and array come from two separate calls, so the smaller length wins: a count of 5
          // with an array of 3 passes 3.
          extraCount = std::min(taken[i].extraCount, env->GetArrayLength(taken[i].extra));
          extra = env->GetLongArrayElements(taken[i].extra, nullptr);
        }
        // Each taken record was given a buffer above, so this lookup finds one and does not insert
        // an empty entry. If the elements could not be fetched, the update gets an extra count of
        // 0.
        buffers[record]->update(info.frame_buffer, info.frame_count, elapsed, env, extra != nullptr ? extraCount : 0,
                                extra);
        // The elements were only read, so JNI_ABORT releases them without copying anything back.
        if (extra != nullptr) env->ReleaseLongArrayElements(taken[i].extra, extra, JNI_ABORT);
      }
    }
    // Ends the hold even when the walk failed.
    holdThreadRecordDeletion(false);
    // Buffers of records freed meanwhile go with the old map.
    _stackBuffers = std::move(buffers);
  }
  // JVMTI places the frame buffers in the same block as the infos, so one call frees both.
  if (infos != nullptr) ti->Deallocate(reinterpret_cast<unsigned char*>(infos));
  env->PopLocalFrame(nullptr);
}

void LiveSamplerSession::tick(JNIEnv* env) {
  std::int64_t now = currentTimeMicros();
  // Makes the elapsed time of the first tick 0 instead of the whole time since the epoch.
  if (_lastTickTime == 0) _lastTickTime = now;
  bool states = false;
  bool stacksDue = false;
  {
    SessionLock lock(_session, THREAD_LOCK, env);
    // Read under the lock that stopSampler holds while setting the flag, so a tick that gets the
    // lock after it starts no sampling.
    if (!gSamplerStop.load()) {
      states = gAgentOptions.threadProfiling.load();
      if (states) refreshThreadStates();
      stacksDue = gSession->getCpuMode() == CPU_MODE_SAMPLING && (_cpuRecording.load() || _allocRecording.load());
    }
  }
  // Both take THREAD_LOCK only to read and change the records, not around
  // their calls into the VM.
  if (states) sampleThreadStates(now, env);
  // With allocation recording alone the elapsed time is 0: the stacks are kept current but no CPU
  // time is added. Ticks that begin 5000 microseconds apart pass 5000.
  if (stacksDue) sampleStacks(_cpuRecording.load() ? now - _lastTickTime : 0, env);
  // The frees the VM posted since the last tick reach the heap part's sets
  // here, off the allocating threads.
  if (LiveHeapProfilingSession* heap = gLiveHeapSession.load(std::memory_order_acquire)) heap->settleFrees(env);
  // Set to the start of this tick, so the time spent sampling counts towards the next one. It also
  // moves on when nothing was sampled, which keeps a pause in recording out of the first sample
  // after it.
  _lastTickTime = now;
}

void LiveSamplerSession::run(JNIEnv* env) {
  // The thread-manager lookups of the stack samples are resolved here once
  // the per-thread records have their Java peers.
  platform::PeriodicTimer timer;
  std::int32_t armed = interval();
  // Without a timer the loop sleeps for the interval instead.
  timer.start(armed);
  while (!gSamplerStop.load()) {
    tick(env);
    std::int32_t wanted = interval();
    // armed changes only when the timer accepts the new interval, so a refused change is tried
    // again after the next tick.
    if (wanted != armed && timer.start(wanted)) armed = wanted;
    // Sleeping here keeps the loop from spinning when the timer gives no tick.
    if (!timer.waitForTick()) std::this_thread::sleep_for(std::chrono::milliseconds(wanted));
  }
}

LiveSamplerSession* liveSampler() {
  // The acquire load pairs with the release store in startSampler, so a caller that sees the
  // pointer also sees the finished object. It is null until then.
  return static_cast<LiveSamplerSession*>(gSession->_samplerSession.load(std::memory_order_acquire));
}

void startSampler(LiveProfilingSession* session, JNIEnv* env) {
  // Without settings the interval is 5 ms.
  std::int32_t interval = session->_settings != nullptr ? session->_settings->samplingFrequency : 5;
  LiveSamplerSession* running = liveSampler();
  if (running != nullptr) {
    // A repeated start changes the interval of the existing sampler, and run takes it up after its
    // current tick; no second thread is made.
    running->setInterval(interval);
    return;
  }
  // Built once and never destroyed: the thread and Java callers use it for
  // the life of the process.
  auto* sampler = new LiveSamplerSession(session, interval);
  // Published before the thread is started, so liveSampler can find it from the thread's first
  // step. The object stays in place even when the thread cannot be created.
  session->_samplerSession.store(sampler, std::memory_order_release);
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr || env == nullptr) return;
  jthread thread = newJavaThread(env, kSamplerThreadName);
  if (thread == nullptr) {
    // Clears what the failed creation may have left pending. No JVMTI error exists at this point,
    // so the message reports -1.
    env->ExceptionClear();
    MessageUtil::printMessage("Could not start thread %s (code: %d).", kSamplerThreadName, -1);
    return;
  }
  jvmtiError err = ti->RunAgentThread(thread, &samplerThreadMain, nullptr, JVMTI_THREAD_MAX_PRIORITY);
  env->DeleteLocalRef(thread);
  if (err != JVMTI_ERROR_NONE) {
    MessageUtil::printMessage("Could not start thread %s (code: %d).", kSamplerThreadName, static_cast<int>(err));
  }
}

void resetSamplerData(JNIEnv* env) {
  LiveSamplerSession* sampler = liveSampler();
  if (sampler == nullptr) return;
  // recordSample appends its rows under the same lock, so a reset cannot fall into the middle of
  // one.
  SessionLock lock(gSession, THREAD_LOCK, env);
  sampler->resetData();
}

void freeSamplerStackBuffers(JNIEnv* env) {
  LiveSamplerSession* sampler = liveSampler();
  if (sampler == nullptr) return;
  // sampleStacks reads and replaces the buffer map under this lock.
  SessionLock lock(gSession, THREAD_LOCK, env);
  sampler->clearStackSampleBuffers();
}

namespace {

// One of the sampler's two recording switches; switching one on while both
// are off starts every thread's sampled stack anew.
void setSamplerRecording(std::atomic<bool> LiveSamplerSession::*flag, bool on) {
  LiveSamplerSession* sampler = liveSampler();
  if (sampler == nullptr) return;
  // The request is raised before the switch goes on, so the first sample of the new recording
  // already sees it. Turning on CPU and then allocation recording raises it once, for the first of
  // the two.
  if (on && !sampler->_cpuRecording.load() && !sampler->_allocRecording.load()) gResetStackSamples.store(true);
  (sampler->*flag).store(on);
}

} // namespace

void setSamplerCpuRecording(bool on) { setSamplerRecording(&LiveSamplerSession::_cpuRecording, on); }
void setSamplerAllocRecording(bool on) { setSamplerRecording(&LiveSamplerSession::_allocRecording, on); }


void stopSampler(JNIEnv* env) {
  // Waits for a step that holds THREAD_LOCK, but not for the thread to end; run leaves its loop
  // the next time it checks the flag.
  SessionLock lock(gSession, THREAD_LOCK, env);
  gSamplerStop.store(true);
}

} // namespace mervolant
