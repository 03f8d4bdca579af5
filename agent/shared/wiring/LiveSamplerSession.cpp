#include "wiring/LiveSamplerSession.h"

#include <chrono>
#include <thread>
#include <utility>

#include "core/AgentOptions.h"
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
std::atomic<bool> gResetStackSamples{false};
std::atomic<std::int64_t> gDoSamplingCalls{0};

namespace {

constexpr const char* kSamplerThreadName = "_mervolant_native_sampler";

} // namespace

std::uint8_t countedState(const LiveThreadManager& record) {
  if (record._overrideDepth > 0) return record._overrideState;
  if (record._netIoDepth > 0) return THREAD_NET_IO;
  if (record._blockedStart > 0) return THREAD_BLOCKED;
  return record._stateCode.load(std::memory_order_relaxed);
}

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
  row.freed = gTelemetryFreedObjects.exchange(0, std::memory_order_relaxed);
  row.allocated = gTelemetryAllocations.exchange(0, std::memory_order_relaxed);
  row.memory1 = memory1;
  row.memory2 = memory2;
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
  std::int64_t call = gDoSamplingCalls.fetch_add(1, std::memory_order_relaxed) + 1;
  SamplingSchedule schedule = samplingScheduleFor(call, gAgentOptions.testDeadTree);
  CpuProfilingSession* cpu = gSession->_cpuSession;
  if (schedule.tuneOverhead && cpu != nullptr && jvmti() != nullptr) {
    cpu->findOverheadHotspots(gSession->_settings, env);
  }
  // Before THREAD_LOCK: the fold takes DEAD_THREADS_LOCK, which comes first.
  if (schedule.foldDeadThreads && cpu != nullptr && jvmti() != nullptr) {
    cpu->foldEndedThreads(threadRecordList(), gThreadClock.now(), env);
  }
  if (!gVmTelemetryRecording.load()) return false;
  std::int64_t now = currentTimeMicros();
  SessionLock lock(_session, THREAD_LOCK, env);
  appendCurrentRow(now, memory1, memory2, values1, count1, values2, count2, values3, count3);
  for (TelemetryDescription& update : updates) addUpdate(std::move(update));
  return true;
}

void LiveSamplerSession::refreshThreadStates() {
  if (++_tickCounter >= _ticksPer200.load(std::memory_order_relaxed)) _tickCounter = 0;
  // On the 200-ms tick every live, profiled thread record of the CPU part
  // reserves a state-history entry here.
}

void LiveSamplerSession::sampleThreadStates(std::int64_t now, JNIEnv* env) {
  std::int32_t counts[4] = {0, 0, 0, 0};
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr || env == nullptr || !gJvmtiThreadStates) return;
  jint threadCount = 0;
  jthread* threads = nullptr;
  if (env->PushLocalFrame(128) != 0) {
    env->ExceptionClear();
    return;
  }
  if (ti->GetAllThreads(&threadCount, &threads) == JVMTI_ERROR_NONE) {
    // The frame holds one reference per thread of the VM.
    ensureLocalCapacity(env, threadCount);
    for (jint i = 0; i < threadCount; ++i) {
      void* stored = nullptr;
      // Only threads with a record are profiled threads.
      if (ti->GetThreadLocalStorage(threads[i], &stored) != JVMTI_ERROR_NONE || stored == nullptr) continue;
      auto* record = static_cast<LiveThreadManager*>(stored);
      if (record == gFallbackThreadRecord || record->_excluded.load(std::memory_order_relaxed) ||
          record->_stateCode.load(std::memory_order_relaxed) == THREAD_ENDED) {
        continue;
      }
      jint state = 0;
      if (ti->GetThreadState(threads[i], &state) != JVMTI_ERROR_NONE) continue;
      std::uint8_t sampled = static_cast<std::uint8_t>(seededStateCode(state));
      if (sampled != 0) record->setThreadState(sampled, now, isStateHistoryTick());
      int index = telemetryStateIndex(countedState(*record));
      if (index >= 0) ++counts[index];
    }
    ti->Deallocate(reinterpret_cast<unsigned char*>(threads));
    for (int i = 0; i < 4; ++i) _stateCounts[i] = counts[i];
    setSampledRunnableThreads(counts[0]);
  }
  env->PopLocalFrame(nullptr);
}

void LiveSamplerSession::sampleStacks(std::int64_t elapsed, JNIEnv* env) {
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr || env == nullptr) return;
  bool reset = gResetStackSamples.exchange(false);
  if (reset) _stackBuffers.clear();
  std::vector<LiveThreadManager*>& listed = threadRecordList();
  if (listed.empty()) return;
  // One local reference per thread, and a few for the calls.
  if (env->PushLocalFrame(static_cast<jint>(listed.size()) + 16) != 0) {
    env->ExceptionClear();
    return;
  }
  std::unordered_map<LiveThreadManager*, std::unique_ptr<SampledStack>> buffers;
  std::vector<jthread> threads;
  std::vector<LiveThreadManager*> records;
  threads.reserve(listed.size());
  records.reserve(listed.size());
  const int depth = gSession->_samplingStackSize;
  for (LiveThreadManager* record : listed) {
    if (record->_stateCode.load(std::memory_order_relaxed) == THREAD_ENDED ||
        record->_excluded.load(std::memory_order_relaxed) || record->_threadRef == nullptr ||
        record->_threadInfo == nullptr) {
      continue;
    }
    jobject thread = env->NewLocalRef(record->_threadRef);
    if (thread == nullptr) continue;  // already collected
    if (reset) {
      record->_depth = 0;
      record->_currentNode = record->_cpuRoot;
      record->_stackCaptured = false;
      record->_probeDepth = 0;
    }
    auto previous = _stackBuffers.find(record);
    std::unique_ptr<SampledStack> buffer = previous != _stackBuffers.end()
                                               ? std::move(previous->second)
                                               : std::make_unique<SampledStack>(record, depth);
    buffers.emplace(record, std::move(buffer));
    threads.push_back(static_cast<jthread>(thread));
    records.push_back(record);
  }
  jvmtiStackInfo* infos = nullptr;
  if (!threads.empty() &&
      ti->GetThreadListStackTraces(static_cast<jint>(threads.size()), threads.data(), depth, &infos) ==
          JVMTI_ERROR_NONE) {
    for (std::size_t i = 0; i < threads.size(); ++i) {
      const jvmtiStackInfo& info = infos[i];
      if (info.state == JVMTI_THREAD_STATE_TERMINATED) continue;
      LiveThreadManager* record = records[i];
      if (record->_samplerStateOnly || (!gIbmVm && !record->_lockManagerState)) {
        std::uint8_t code = static_cast<std::uint8_t>(seededStateCode(info.state));
        record->_stateCode.store(code != 0 ? code : static_cast<std::uint8_t>(THREAD_WAITING), std::memory_order_relaxed);
      }
      // The Java peer's requests (extra frames) join the sample here once
      // the peers answer them.
      buffers[record]->update(info.frame_buffer, info.frame_count, elapsed, env, 0, nullptr);
    }
    ti->Deallocate(reinterpret_cast<unsigned char*>(infos));
  }
  _stackBuffers = std::move(buffers);
  env->PopLocalFrame(nullptr);
}

void LiveSamplerSession::tick(JNIEnv* env) {
  std::int64_t now = currentTimeMicros();
  if (_lastTickTime == 0) _lastTickTime = now;
  {
    SessionLock lock(_session, THREAD_LOCK, env);
    if (!gSamplerStop.load()) {
      if (gAgentOptions.threadProfiling.load()) {
        refreshThreadStates();
        sampleThreadStates(now, env);
      }
      bool stacksDue = gSession->getCpuMode() == CPU_MODE_SAMPLING &&
                       (_cpuRecording.load() || _allocRecording.load());
      if (stacksDue) sampleStacks(_cpuRecording.load() ? now - _lastTickTime : 0, env);
    }
  }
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
    if (wanted != armed && timer.start(wanted)) armed = wanted;
    if (!timer.waitForTick()) std::this_thread::sleep_for(std::chrono::milliseconds(wanted));
  }
}

LiveSamplerSession* liveSampler() {
  return static_cast<LiveSamplerSession*>(gSession->_samplerSession.load(std::memory_order_acquire));
}

void startSampler(LiveProfilingSession* session, JNIEnv* env) {
  std::int32_t interval = session->_settings != nullptr ? session->_settings->samplingFrequency : 5;
  LiveSamplerSession* running = liveSampler();
  if (running != nullptr) {
    running->setInterval(interval);
    return;
  }
  // Built once and never destroyed: the thread and Java callers use it for
  // the life of the process.
  auto* sampler = new LiveSamplerSession(session, interval);
  session->_samplerSession.store(sampler, std::memory_order_release);
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr || env == nullptr) return;
  jthread thread = newJavaThread(env, kSamplerThreadName);
  if (thread == nullptr) {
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
  SessionLock lock(gSession, THREAD_LOCK, env);
  sampler->resetData();
}

void freeSamplerStackBuffers(JNIEnv* env) {
  LiveSamplerSession* sampler = liveSampler();
  if (sampler == nullptr) return;
  SessionLock lock(gSession, THREAD_LOCK, env);
  sampler->clearStackSampleBuffers();
}

void setSamplerCpuRecording(bool on) {
  LiveSamplerSession* sampler = liveSampler();
  if (sampler == nullptr) return;
  if (on && !sampler->_cpuRecording.load() && !sampler->_allocRecording.load()) gResetStackSamples.store(true);
  sampler->_cpuRecording.store(on);
}

void stopSampler(JNIEnv* env) {
  SessionLock lock(gSession, THREAD_LOCK, env);
  gSamplerStop.store(true);
}

} // namespace mervolant
