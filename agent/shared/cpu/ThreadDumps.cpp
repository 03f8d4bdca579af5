/*
 * Samples the stacks of all eligible threads with one JVMTI call and appends the result to each
 * thread's record. References and records are gathered in two parallel lists, the call fills one
 * stack per reference, and each stack becomes an entry with resolved methods and lines. The
 * session lock is held throughout, so the record list stays stable between these steps.
 */
#include "cpu/ThreadDumps.h"

#include <vector>

#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/SessionLock.h"
#include "core/StartupState.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/CpuRecording.h"
#include "cpu/LineNumbers.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/ThreadData.h"
#include "cpu/ThreadLifecycle.h"
#include "runtime/Clock.h"

namespace mervolant {

namespace {

// The slot of "a thread dump was taken" among the had-data flags.
constexpr int kHadThreadDump = 5;

} // namespace

std::int32_t threadDumpState(jint state) {
  // Object.wait, Thread.sleep and parking all carry the JVMTI waiting bit, so the second test
  // covers them together.
  if ((state & JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER) != 0) return THREAD_BLOCKED;
  if ((state & JVMTI_THREAD_STATE_WAITING) != 0) return THREAD_WAITING;
  return THREAD_RUNNABLE;
}

void addThreadDumpEntry(ThreadData* record, std::int32_t state, const jvmtiFrameInfo* frames, jint frameCount,
                        std::int64_t time, JNIEnv* env) {
  // The entry owns this list, and ThreadData frees it. A thread without frames still gets an
  // entry, with an empty list.
  auto* list = new std::vector<FrameRecord>();
  list->reserve(static_cast<std::size_t>(frameCount > 0 ? frameCount : 0));
  for (jint i = frameCount - 1; i >= 0; --i) {
    MethodDesc* method = getMethodDesc(frames[i].method, env, false);
    if (method == nullptr) continue;
    if (method->_kind == METHOD_KIND_NET_IO) state = THREAD_NET_IO;
    const std::int32_t line = getLineNumber(frames[i].method, frames[i].location);
    list->push_back({method, static_cast<std::uint16_t>(line)});
  }
  record->_threadDumps.push_back({time, state, list});
}

void triggerThreadDump(CpuProfilingSession* cpu, JNIEnv* env) {
  jvmtiEnv* ti = jvmti();
  if (cpu == nullptr || ti == nullptr || env == nullptr) return;
  SessionLock lock(cpu->session(), CLASS_LOCK | THREAD_LOCK, env);
  std::vector<LiveThreadManager*>& listed = threadRecordList();
  // One local reference per listed thread, and a few for the calls.
  if (env->PushLocalFrame(static_cast<jint>(listed.size()) + 16) != 0) {
    env->ExceptionClear();
    return;
  }
  std::vector<jthread> threads;
  std::vector<LiveThreadManager*> records;
  for (LiveThreadManager* record : listed) {
    if (record->_stateCode.load(std::memory_order_relaxed) == THREAD_ENDED ||
        record->_excluded.load(std::memory_order_relaxed) || record->_threadRef == nullptr) {
      continue;
    }
    // The record holds a weak reference; the local one keeps the thread object alive during the
    // stack call.
    jobject thread = env->NewLocalRef(record->_threadRef);
    if (thread == nullptr) continue;  // already collected
    threads.push_back(static_cast<jthread>(thread));
    records.push_back(record);
  }
  // Taken once, so all entries of one dump carry the same time.
  const std::int64_t now = currentTimeMicros();
  jvmtiStackInfo* infos = nullptr;
  if (!threads.empty() &&
      ti->GetThreadListStackTraces(static_cast<jint>(threads.size()), threads.data(), gSession->_samplingStackSize,
                                   &infos) == JVMTI_ERROR_NONE) {
    // JVMTI returns the stacks in the order of the thread array, so index i also fits records.
    for (std::size_t i = 0; i < threads.size(); ++i) {
      const jvmtiStackInfo& info = infos[i];
      if (info.state == JVMTI_THREAD_STATE_TERMINATED) continue;
      addThreadDumpEntry(records[i], threadDumpState(info.state), info.frame_buffer, info.frame_count, now, env);
    }
    // The frame buffers lie in the same allocation as the array, so this one call frees
    // everything.
    ti->Deallocate(reinterpret_cast<unsigned char*>(infos));
  }
  env->PopLocalFrame(nullptr);
  // Both flags are set even if the stack call failed or no thread qualified.
  gCpuPending.threadDumps.store(true);
  gHadData[kHadThreadDump].store(true);
}

} // namespace mervolant
