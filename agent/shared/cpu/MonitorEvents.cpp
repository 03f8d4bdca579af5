/*
 * Routes the start and end of contention, waits and sleeps to the record of the thread concerned.
 * The JVMTI callbacks at the end only forward, with `instrumented` false, to the same handlers
 * that take calls with it true. A start handler gets the thread's record from recordOf, finds the
 * monitor's record through the object's tag if that kind is recorded, opens the period on the
 * thread record and then has MonitorState fill the pending event. An end handler passes only the
 * time and call overhead to the record. Switching recording off merely raises a flag on each
 * record, which recordOf applies at that thread's next followed event.
 */
#include "cpu/MonitorEvents.h"

#include "core/AgentOptions.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/LockMask.h"
#include "core/RecordingState.h"
#include "core/SessionLock.h"
#include "core/StartupState.h"
#include "core/UpwardCalls.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/InstrumentedCalls.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/MonitorRegistry.h"
#include "cpu/ThreadLifecycle.h"

namespace mervolant {

namespace {

bool monitorsWanted() { return gRecording.monitors.load() || gAgentOptions.threadProfiling.load(); }

// Records and events of a kind exist while monitor recording is on and its
// threshold is below the off value.
bool recordsKind(const std::atomic<std::int32_t>& threshold) {
  // Both conditions are read afresh at each event, so a threshold set to kMonitorThresholdOff
  // stops new records and events of that kind while the thread's own state and times are still
  // followed.
  return gRecording.monitors.load() && threshold.load() < kMonitorThresholdOff;
}

// The record of a thread whose event is followed: null while thread
// profiling and monitor recording are both off, on a JVMTI error or for an
// excluded record; the fallback record when the thread's storage is empty.
LiveThreadManager* recordOf(jthread thread) {
  if (!monitorsWanted()) return nullptr;
  LiveThreadManager* record = threadRecordOf(thread);
  if (record == nullptr || record->_excluded.load(std::memory_order_relaxed)) return nullptr;
  // The acquire load pairs with the release store in monitorRecordingStopped. The stop is applied
  // before the caller sees the record, so a period left open at the switch-off cannot be taken for
  // part of the new event. While nothing is followed the first test returns earlier and the flag
  // stays raised here.
  if (record->_monitorStopPending.load(std::memory_order_acquire)) record->applyMonitorStop();
  return record;
}


// The owner of the object's monitor through the VM, or null.
LiveThreadManager* ownerOf(JNIEnv* env, jobject object) {
  jvmtiEnv* ti = jvmti();
  // The VM answers with local references for the owner and the waiting threads. The frame lets one
  // PopLocalFrame release them all, and the result survives it because it is a record pointer and
  // no JNI reference. The two arrays are JVMTI memory and need Deallocate as well.
  if (ti == nullptr || env->PushLocalFrame(32) != 0) return nullptr;
  LiveThreadManager* owner = nullptr;
  jvmtiMonitorUsage usage;
  if (ti->GetObjectMonitorUsage(object, &usage) == JVMTI_ERROR_NONE) {
    if (usage.owner != nullptr) owner = threadRecordOf(usage.owner);
    if (usage.waiters != nullptr) ti->Deallocate(reinterpret_cast<unsigned char*>(usage.waiters));
    if (usage.notify_waiters != nullptr) ti->Deallocate(reinterpret_cast<unsigned char*>(usage.notify_waiters));
  }
  env->PopLocalFrame(nullptr);
  return owner;
}

} // namespace

MonitorState* liveMonitors() {
  // The state lives inside the CPU session, so callers test for null and do not free it.
  CpuProfilingSession* cpu = gSession->_cpuSession;
  return cpu != nullptr ? &cpu->_monitors : nullptr;
}

MonitorRecord* monitorRecordOfObject(JNIEnv* env, jobject object) {
  if (object == nullptr) return nullptr;
  std::uint64_t key = gUpwardCalls.objectTag(gSession, env, object);
  if (key == 0) return nullptr;
  MonitorState* state = liveMonitors();
  if (state == nullptr) return nullptr;
  // A monitor already known is found without a lock. The class is looked up only for a new record,
  // so a record made while monitorClassInfo was off keeps its null class after the option is
  // turned on.
  if (MonitorRecord* found = state->registry.find(key)) return found;
  ClassData* c = gAgentOptions.monitorClassInfo ? getClassDataOfObject(env, object) : nullptr;
  return state->recordFor(key, c, env);
}

void setMonitorThresholds(std::int32_t blocked, std::int32_t waiting) {
  MonitorState* state = liveMonitors();
  if (state == nullptr) return;
  state->blockedThreshold.store(blocked);
  state->waitingThreshold.store(waiting);
}

void monitorRecordingStopped(JNIEnv* env) {
  // The fields belong to the threads that run: each drops its open period
  // and pending event itself at its next event.
  SessionLock threads(gSession, THREAD_LOCK, env);
  for (LiveThreadManager* record : threadRecordList()) {
    record->_monitorStopPending.store(true, std::memory_order_release);
  }
}

void monitorRecordingStarted(JNIEnv* env) {
  MonitorState* state = liveMonitors();
  SessionLock threads(gSession, THREAD_LOCK, env);
  // Thread and monitor statistics are zeroed by the same rule, see resetStatisticsValues.
  for (LiveThreadManager* record : threadRecordList()) resetStatisticsValues(record->_timing);
  if (state != nullptr) state->resetStatistics();
}

void onContendedEnter(JNIEnv* env, jthread thread, jobject object, jthread owner, bool instrumented) {
  LiveThreadManager* record = recordOf(thread);
  if (record == nullptr) return;
  MonitorState* state = liveMonitors();
  std::int64_t now = gThreadClock.now();
  MonitorRecord* m = nullptr;
  LiveThreadManager* o = nullptr;
  if (state != nullptr && recordsKind(state->blockedThreshold)) {
    if (owner != nullptr) {
      // An owner named by the caller costs no VM query. Otherwise the VM is asked only if owner
      // information is wanted and gJvmtiThreadStates is set; else the event goes without an owner.
      o = threadRecordOf(owner);
    } else if (gAgentOptions.monitorOwnerInfo && gJvmtiThreadStates) {
      o = ownerOf(env, object);
    }
    m = monitorRecordOfObject(env, object);
  }
  // With no monitor record to attach, a blocked period that is already open keeps its start: one
  // opened at 100 and met again at 150 still counts from 100, and only the last change moves to
  // 150.
  if (m == nullptr && record->_blockedStart != 0) {
    record->_lastMonitorChange = now;
    record->_lastMonitorKind = 1;
    return;
  }
  record->enterBlocked(now, m, instrumented);
  // A non-null m implies a non-null state, since m is only looked up after that test. The event
  // gets the same `now` as the period.
  if (m != nullptr && record->_threadInfo != nullptr) state->fillEvent(m, record, now, o, kMonitorContended, env);
}

void onWait(JNIEnv* env, jthread thread, jobject object, bool instrumented) {
  LiveThreadManager* record = recordOf(thread);
  if (record == nullptr) return;
  MonitorState* state = liveMonitors();
  std::int64_t now = gThreadClock.now();
  MonitorRecord* m =
      state != nullptr && recordsKind(state->waitingThreshold) ? monitorRecordOfObject(env, object) : nullptr;
  // Without a monitor record, an open waiting period only gets the time and
  // kind of this event.
  record->enterWait(now, m, instrumented);
  if (m != nullptr && record->_threadInfo != nullptr) state->fillEvent(m, record, now, nullptr, kMonitorWait, env);
}

void onMonitorEntered(JNIEnv*, jthread thread) {
  LiveThreadManager* record = recordOf(thread);
  if (record == nullptr) return;
  // Contention and waits both end here and no kind is passed, so which period closes depends on
  // what the record holds open.
  record->endMonitorState(gThreadClock.now(), gCallOverhead.load(std::memory_order_relaxed));
}

void handleSleep(jthread thread, bool sleeping) {
  // Sleeps involve no monitor: no monitor record is looked up and no event is filled.
  LiveThreadManager* record = recordOf(thread);
  if (record == nullptr) return;
  if (sleeping) {
    record->enterSleep();
  } else {
    record->exitSleep();
  }
}

void JNICALL onMonitorContendedEnter(jvmtiEnv*, JNIEnv* env, jthread thread, jobject object) {
  onContendedEnter(env, thread, object, nullptr, false);
}

void JNICALL onMonitorContendedEntered(jvmtiEnv*, JNIEnv* env, jthread thread, jobject) {
  onMonitorEntered(env, thread);
}

void JNICALL onMonitorWait(jvmtiEnv*, JNIEnv* env, jthread thread, jobject object, jlong) {
  onWait(env, thread, object, false);
}

void JNICALL onMonitorWaited(jvmtiEnv*, JNIEnv* env, jthread thread, jobject, jboolean) {
  onMonitorEntered(env, thread);
}

} // namespace mervolant
