/*
 * Switches CPU recording, method statistics and call tracing on and off, keeping the shared
 * atomics, the thread records and the Java half in step. The command handlers decode a payload and
 * pass it to the setters; those for statistics and tracing first turn CPU recording on through
 * setCpuRecording if it is off. The switches change under one lock mask, which nested calls take
 * again. A reset only marks a thread's record here, and the owning thread applies it to its tree
 * later. Stopping statistics or tracing raises a pending flag, which is dropped again when the
 * front end itself asked for the stop.
 */
#include "cpu/CpuRecording.h"

#include "core/JavaBridge.h"
#include "core/RecordingState.h"
#include "core/SessionLock.h"
#include "core/UpwardCalls.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/LiveThreadManager.h"
#include "core/MethodStats.h"
#include "cpu/ThreadLifecycle.h"
#include "cpu/ThreadData.h"
#include "runtime/DataReader.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

std::atomic<bool> gCallTracing{false};
std::atomic<bool> gTraceFilteredMethods{false};
std::atomic<std::int32_t> gCallTraceLimit{0};
CpuPendingFlags gCpuPending;

namespace {

constexpr LockMask kThreadsAndDeadThreads = THREAD_LOCK | DEAD_THREADS_LOCK;

// The slots of the had-data flags of the snapshot header.
constexpr int kHadCpu = 0;
constexpr int kHadMethodStats = 3;
constexpr int kHadCallTraces = 4;

bool dynamicInstrumentation(CpuProfilingSession* cpu) {
  return cpu->session()->getCpuMode() == CPU_MODE_DYNAMIC_INSTRUMENTATION;
}

bool callTreeRecording(JNIEnv* env) {
  // Without an environment the answer is false, which resetThreadStacks takes as no call trees
  // being recorded, so a switch-off then sends the thread stacks back to their roots.
  if (env == nullptr) return false;
  resolveSessionJavaIds(env);
  bool answer = env->CallStaticBooleanMethod(agentClassSession, isCallTreeRecordingMethod) != JNI_FALSE;
  clearJavaException(env);
  return answer;
}

// Uses the Java ids without resolving them: its caller setCpuRecording runs callTreeRecording
// first, which does that.
void tellJavaCpuRecording(JNIEnv* env, bool on, bool dynamic) {
  if (env == nullptr) return;
  env->CallStaticBooleanMethod(agentClassSession, setCpuRecordingMethod, on ? JNI_TRUE : JNI_FALSE,
                               dynamic ? JNI_TRUE : JNI_FALSE);
  clearJavaException(env);
}

// Method statistics and the call tracer switch CPU recording on without reset.
void ensureCpuRecording(CpuProfilingSession* cpu, JNIEnv* env) {
  if (gRecording.cpu.load()) return;
  gUpwardCalls.probeHandlerReset(env);
  setCpuRecording(cpu, true, false, env);
}

} // namespace

namespace {

// Empties the merged dead threads and the dead-threads tree of a view.
void clearDeadThreads(CpuViewData& view, CallStackTreePool* pool) {
  // Emptying the id set matters as much as dropping the tree: mergeSelectedThreads looks up the
  // selected ended threads in it, finds them missing and rebuilds the tree.
  view.mergedDeadThreads.clear();
  clearAnnotationMap(view.deadThreadsAnnotations);
  if (view.deadThreadsTree != nullptr) {
    view.deadThreadsTree->recycle(pool);
    view.deadThreadsTree = nullptr;
  }
}

// Marks the threads' data for reset (each live thread applies it to its
// tree and open periods itself) and drops the merged trees of ended
// threads of both views; with profiledOnly excluded records keep theirs.
void resetThreadsAndViews(CpuProfilingSession* cpu, bool profiledOnly) {
  for (ThreadData* record : cpu->_threads) {
    if (!profiledOnly || !record->_excluded.load(std::memory_order_relaxed)) {
      // The release store pairs with the acquire load in treeOf: a view built before the owner has
      // applied the reset sees the flag and merges the empty tree, not the old data.
      record->_resetPending.store(true, std::memory_order_release);
    }
  }
  for (LiveThreadManager* record : threadRecordList()) {
    if (!profiledOnly || !record->_excluded.load(std::memory_order_relaxed)) record->requestReset(false);
  }
  clearDeadThreads(cpu->_callTreeViewData, &cpu->_pool);
  clearDeadThreads(cpu->_payloadViewData, &cpu->_pool);
}

} // namespace

void resetRecordedData(CpuProfilingSession* cpu, JNIEnv* env) {
  SessionLock lock(cpu->session(), kThreadsAndDeadThreads, env);
  gRecording.cpuReset.store(true);
  resetThreadsAndViews(cpu, false);
  cpu->_scriptMethods.clear();
  cpu->_newScriptMethods.clear();
  cpu->_scriptMethodsReset = true;
  cpu->_allocRecordingWithCpu = false;
}

void clearSessionData(CpuProfilingSession* cpu, JNIEnv* env) {
  SessionLock lock(cpu->session(), kThreadsAndDeadThreads, env);
  resetThreadsAndViews(cpu, true);
}

void resetThreadStacks(CpuProfilingSession* cpu, bool on, bool wasRecordingTrees, JNIEnv* env) {
  if (!dynamicInstrumentation(cpu)) return;
  SessionLock lock(cpu->session(), THREAD_LOCK, env);
  if (!on) {
    // The Java half may go on recording call trees after CPU recording stops, and then the stacks
    // must stay as they are. On a switch-off setCpuRecording has already told it, so this answer
    // reflects the new state.
    if (callTreeRecording(env)) return;
    // The Java half records no call trees any more: every thread starts
    // again from its root, and captures its real stack at its next entry.
    for (LiveThreadManager* record : threadRecordList()) {
      record->_currentNode = record->_cpuRoot;
      record->_depth = 0;
      record->_stackCaptured = false;
      record->_probeDepth = 0;
    }
  } else if (!wasRecordingTrees) {
    for (LiveThreadManager* record : threadRecordList()) record->_stackCaptured = false;
  }
}

void setCpuRecording(CpuProfilingSession* cpu, bool on, bool reset, JNIEnv* env) {
  ProfilingSession* session = cpu->session();
  SessionLock lock(session, kThreadsAndDeadThreads, env);
  gRecording.cpu.store(on);
  if (on) {
    gHadData[kHadCpu].store(true);
    gRecording.cpuStarted.store(true);
    cpu->_noCpuData = false;
    if (reset) resetRecordedData(cpu, env);
    // Has to follow the reset, which sets this flag to false.
    if (gRecording.alloc.load()) cpu->_allocRecordingWithCpu = true;
  }
  bool dynamic = dynamicInstrumentation(cpu);
  // Asked before the Java half is told of the switch, so this is the state from before it.
  const bool wasRecordingTrees = callTreeRecording(env);
  // The order around resetThreadStacks differs by direction. Switching off, the Java half is told
  // first, because resetThreadStacks asks it whether trees are still recorded. Switching on, the
  // captured flags are cleared before the Java half starts.
  if (!on) tellJavaCpuRecording(env, false, dynamic);
  resetThreadStacks(cpu, on, wasRecordingTrees, env);
  if (on) tellJavaCpuRecording(env, true, dynamic);
  cpu->_cpuMode = session->getCpuMode();
  if (cpu->_cpuMode != CPU_MODE_SAMPLING) {
    for (LiveThreadManager* record : threadRecordList()) record->_recording = on;
    gInstrumentedRecording.store(on);
  } else {
    applyCpuModeToRecording(cpu->_cpuMode, true);
    gUpwardCalls.samplerCpuRecording(on);
  }
}

void setMethodStatsRecording(CpuProfilingSession* cpu, bool on, bool fromFrontEnd, JNIEnv* env) {
  if (on && !dynamicInstrumentation(cpu)) {
    MessageUtil::printMessage("ERROR: Method statistics can only be recorded with dynamic instrumentation");
    return;
  }
  // Runs only on a change from off to on, so a repeated on does not reset statistics already being
  // gathered.
  if (on && !gRecording.methodStats.load()) resetAllMethodStats(cpu->session(), env);
  {
    SessionLock lock(cpu->session(), kThreadsAndDeadThreads, env);
    bool wasOn = gRecording.methodStats.load();
    // A stop counts only if statistics were on: a second stop in a row raises neither flag.
    if (!on && wasOn) {
      gCpuPending.methodStats.store(true);
      gHadData[kHadMethodStats].store(true);
    }
    if (on) ensureCpuRecording(cpu, env);
    for (LiveThreadManager* record : threadRecordList()) record->_recordMethodStats = on;
    gRecording.methodStats.store(on);
    gMethodStatsRecording.store(on);
  }
  // A stop from the front end needs no report, so the flag raised above is dropped; after any
  // other stop it stays set for the next status.
  if (!on && fromFrontEnd) gCpuPending.methodStats.store(false);
}

void setCallTracing(CpuProfilingSession* cpu, bool on, bool traceFiltered, bool clear, std::int32_t limit,
                    bool fromFrontEnd, JNIEnv* env) {
  if (on && !dynamicInstrumentation(cpu)) {
    MessageUtil::printMessage("ERROR: Tracing can only be used with dynamic instrumentation");
    return;
  }
  {
    SessionLock lock(cpu->session(), kThreadsAndDeadThreads, env);
    // When the switch changes or the list is cleared, every thread writes
    // its open frames again.
    if (gCallTracing.load() != on || clear) {
      for (LiveThreadManager* record : threadRecordList()) record->_traceStarted = false;
    }
    if (on) {
      ensureCpuRecording(cpu, env);
      // The list is replaced only when tracing is switched on with clear set. Switching off leaves
      // the entries in place, and switching on without clear keeps an existing list.
      if (clear) {
        delete cpu->_callTraces;
        cpu->_callTraces = nullptr;
      }
      if (cpu->_callTraces == nullptr) cpu->_callTraces = new std::vector<CallTraceEntry>();
    } else if (gCallTracing.load()) {
      gCpuPending.callTraces.store(true);
      gHadData[kHadCallTraces].store(true);
    }
    // Limit and filter flag are stored on a switch-off too. On a switch-on the list exists before
    // gCallTracing turns true.
    gCallTraceLimit.store(limit);
    gCallTracing.store(on);
    gTraceFilteredMethods.store(traceFiltered);
  }
  if (!on && fromFrontEnd) gCpuPending.callTraces.store(false);
}

void setAgentTracking(DataReader* reader, JNIEnv* env) {
  std::int32_t n = reader->readInt();
  if (env != nullptr) resolveProbeRecordingJavaIds(env);
  auto track = [env](std::int32_t id) {
    if (env == nullptr) return;
    env->CallStaticVoidMethod(agentClass, trackingMethod, static_cast<jint>(id));
    clearJavaException(env);
  };
  // A damaged count must not call the Java half for ever: the ids end with
  // the payload.
  for (std::int32_t i = 0; i < n && !reader->isFailed(); ++i) track(reader->readInt());
  // The -1 closes the list in every case: ids 5 and 9 arrive as 5, 9, -1, and a count of 0 sends
  // just -1.
  track(-1);
}

void handleRecordingCommand(CpuProfilingSession* cpu, DataReader* reader, JNIEnv* env) {
  bool on = reader->readByte() != 0;
  bool wasOn = gRecording.cpu.load();
  if (on && !wasOn) gUpwardCalls.probeHandlerReset(env);
  setAgentTracking(reader, env);
  // An on command while recording is already on only updates the tracking ids, since
  // setCpuRecording would reset the data gathered so far. An off command goes through even when
  // recording is off.
  if (!(on && wasOn)) setCpuRecording(cpu, on, true, env);
}

void handleCallTracerCommand(CpuProfilingSession* cpu, DataReader* reader, JNIEnv* env) {
  bool on = reader->readByte() != 0;
  bool traceFiltered = reader->readByte() != 0;
  std::int32_t limit = reader->readInt();
  setCallTracing(cpu, on, traceFiltered, true, limit, true, env);
}

} // namespace mervolant
