#include "core/ProfilingSession.h"

#include "core/UpwardCalls.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/ClassProfilingSession.h"
#include "core/LockSet.h"
#include "core/StartupState.h"
#include "core/UpwardCalls.h"
#include "runtime/Clock.h"
#include "runtime/FatalAssert.h"

namespace mervolant {

std::atomic<bool> gHadData[7];

namespace {
std::atomic<bool> gTimedWaitWake{false};
} // namespace

ProfilingSession::~ProfilingSession() {
  // The live session itself is never destroyed while the VM runs. The
  // communicator belongs to the session kind that made it, which deletes it.
  std::free(_vmName);
  std::free(_versionString);
  delete[] _headerTail.buffer;
}

void replaceSessionString(char*& field, const char* text) {
  std::free(field);
  field = text != nullptr ? strdup(text) : nullptr;
}

void ProfilingSession::lock(LockMask, JNIEnv*) {}
void ProfilingSession::unlock(LockMask, JNIEnv*) {}
std::int32_t ProfilingSession::getAllocTreeRecordingType() { return _allocTreeRecordingType; }
std::int64_t ProfilingSession::getInstanceId(JNIEnv*) { return _instanceId; }
bool ProfilingSession::isAllUrls() { return _allUrls; }
std::int32_t ProfilingSession::getCpuMode() { return _cpuMode; }
bool ProfilingSession::isArrayAllocRecording() { return _arrayAllocRecording; }
bool ProfilingSession::isAttachedWithClassSharing() { return _attachedWithClassSharing; }
std::int32_t ProfilingSession::getExceptionalCap() { return _exceptionalCap; }
std::int32_t ProfilingSession::getExceptionalTimeType() { return _exceptionalTimeType; }
bool ProfilingSession::isThreadResolvedCallSites() { return _threadResolvedCallSites; }
void ProfilingSession::prepareHeaderTail(JNIEnv*) {}
void ProfilingSession::readCpuSection(DataReader*, std::int32_t, bool, JNIEnv*) {}
CpuSnapshotData* ProfilingSession::cpuSnapshotData() { return nullptr; }

void ProfilingSession::setStartTime(std::int64_t micros, bool force) {
  if (force) {
    _startTime.store(micros);
  } else {
    std::int64_t unset = -1;
    if (!_startTime.compare_exchange_strong(unset, micros)) return;
  }
  std::int64_t elapsed = currentTimeMicros() - micros;
  _wallClockStart.store(static_cast<std::int64_t>(std::time(nullptr)) - elapsed / 1000 / 1000);
}

std::int64_t ProfilingSession::wallClockStartOrNow() {
  std::int64_t start = _wallClockStart.load();
  if (start != 0) return start;
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // On failure `start` holds what another thread set meanwhile.
  return _wallClockStart.compare_exchange_strong(start, now) ? now : start;
}

void ProfilingSession::resetTransferState(JNIEnv* env) {
  // A new front end has seen no record yet.
  if (_classSession != nullptr) _classSession->clearSentFlags(env);
  gUpwardCalls.resetHeapTransferState(this, env);
  // And the probe handler's differential transfer starts over.
  gUpwardCalls.resetDifferentialDataTransfer(env);
}

void clearTimedWaitWake() { gTimedWaitWake.store(false); }
bool isTimedWaitWakeSet() { return gTimedWaitWake.load(); }

void wakeTimedWait() {
  gTimedWaitWake.store(true);
  jvmtiEnv* env = jvmti();
  if (env != nullptr && gLockSet.created.load(std::memory_order_acquire)) {
    env->RawMonitorEnter(gLockSet.sleep);
    env->RawMonitorNotifyAll(gLockSet.sleep);
    env->RawMonitorExit(gLockSet.sleep);
  }
}

namespace {

jclass threadClass = nullptr;
jmethodID sleepMethod = nullptr;
std::once_flag gSleepIdsOnce;

void javaSleep(JNIEnv* env, jlong ms) {
  if (env == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  std::call_once(gSleepIdsOnce, [env] {
    jclass local = env->FindClass("java/lang/Thread");
    threadClass = local != nullptr ? static_cast<jclass>(env->NewGlobalRef(local)) : nullptr;
    MV_ASSERT_NOT_NULL(threadClass);
    sleepMethod = env->GetStaticMethodID(threadClass, "sleep", "(J)V");
    MV_ASSERT_NOT_NULL(sleepMethod);
    env->DeleteLocalRef(local);
  });
  env->CallStaticVoidMethod(threadClass, sleepMethod, ms);
  if (env->ExceptionCheck()) env->ExceptionClear();
}

} // namespace

void timedWait(ProfilingSession*, std::int32_t ms, JNIEnv* env) {
  jvmtiEnv* ti = jvmti();
  if (ti != nullptr && gLockSet.created.load(std::memory_order_acquire)) {
    ti->RawMonitorEnter(gLockSet.sleep);
    if (ms == 0) {
      while (!gTimedWaitWake.load()) ti->RawMonitorWait(gLockSet.sleep, 200);
      ms = 100;
    }
    ti->RawMonitorWait(gLockSet.sleep, ms);
    ti->RawMonitorExit(gLockSet.sleep);
    return;
  }
  if (ms == 0) {
    while (!gTimedWaitWake.load()) javaSleep(env, 200);
    ms = 100;
  }
  javaSleep(env, ms);
}

} // namespace mervolant
