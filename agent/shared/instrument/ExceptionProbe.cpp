#include "instrument/ExceptionProbe.h"

#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/StartupState.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/ThreadLifecycle.h"
#include "runtime/FatalAssert.h"

namespace mervolant {

std::atomic<bool> gExceptionRecording{false};
std::atomic<bool> gRecordAllExceptions{false};

namespace {

// Resolved on first use and kept for the process; a race resolves the same
// values twice.
std::atomic<jclass> exceptionCalleClass{nullptr};
std::atomic<jmethodID> recordExceptionMethod{nullptr};
std::atomic<jclass> virtualMachineErrorClass{nullptr};

// Set while this thread is inside the probe: an exception thrown by the Java
// call raises the event again on the same thread.
thread_local bool tInExceptionProbe = false;

// A global reference to a class that was found (the caller asserts it was).
jclass globalClass(JNIEnv* env, jclass classLocal) {
  MV_ASSERT_NOT_NULL(classLocal);
  auto global = static_cast<jclass>(env->NewGlobalRef(classLocal));
  env->DeleteLocalRef(classLocal);
  return global;
}

bool isVirtualMachineError(JNIEnv* env, jobject exception) {
  jclass errorClass = virtualMachineErrorClass.load(std::memory_order_acquire);
  if (errorClass == nullptr) {
    errorClass = globalClass(env, env->FindClass("java/lang/VirtualMachineError"));
    MV_ASSERT_NOT_NULL(errorClass);
    virtualMachineErrorClass.store(errorClass, std::memory_order_release);
  }
  return env->IsInstanceOf(exception, errorClass) == JNI_TRUE;
}

void resolveExceptionCallee(JNIEnv* env) {
  jclass callee = exceptionCalleClass.load(std::memory_order_acquire);
  if (callee == nullptr) {
    callee = globalClass(env, env->FindClass("com/mervolant/agent/ExceptionCallee"));
    MV_ASSERT_NOT_NULL(callee);
    exceptionCalleClass.store(callee, std::memory_order_release);
  }
  if (recordExceptionMethod.load(std::memory_order_acquire) == nullptr) {
    jmethodID method = env->GetStaticMethodID(callee, "__vyk_recordException", "(Ljava/lang/Throwable;)V");
    MV_ASSERT_NOT_NULL(method);
    recordExceptionMethod.store(method, std::memory_order_release);
  }
}

int filterStateOf(JNIEnv* env, jmethodID method) {
  MethodDesc* record = getMethodDesc(method, env, false);
  return record != nullptr ? record->getFilterState(false, false, false, false) : kNoMethodRecord;
}

struct ProbeGuard {
  ProbeGuard() { tInExceptionProbe = true; }
  ~ProbeGuard() { tInExceptionProbe = false; }
  ProbeGuard(const ProbeGuard&) = delete;
  ProbeGuard& operator=(const ProbeGuard&) = delete;
};

} // namespace

bool shouldRecordException(bool recordAll, int throwState, bool caught, int catchState) {
  if (recordAll) return true;
  if (throwState == kNoMethodRecord || throwState == 0) return false;
  if (!caught) return true;
  return catchState == kNoMethodRecord || catchState == 0;
}

void setExceptionRecording(bool on) {
  gExceptionRecording.store(on);
  jvmtiEnv* ti = jvmti();
  if (ti != nullptr) ti->SetEventNotificationMode(on ? JVMTI_ENABLE : JVMTI_DISABLE, JVMTI_EVENT_EXCEPTION, nullptr);
}

void JNICALL onException(jvmtiEnv*, JNIEnv* env, jthread, jmethodID method, jlocation, jobject exception,
                         jmethodID catchMethod, jlocation) {
  if (tInExceptionProbe || !gExceptionRecording.load(std::memory_order_relaxed) || method == nullptr ||
      exception == nullptr || env == nullptr || gSession->_cpuSession == nullptr) {
    return;
  }
  ProbeGuard guard;
  LiveThreadManager* record = getCurrentThreadRecord();
  if (record == nullptr || record->_excluded.load(std::memory_order_relaxed) || isVirtualMachineError(env, exception)) {
    return;
  }
  if (record->_lastException != nullptr && env->IsSameObject(record->_lastException, exception)) return;
  // The catching method is looked up only when the decision needs it.
  bool recordAll = gRecordAllExceptions.load(std::memory_order_relaxed);
  int throwState = recordAll ? 0 : filterStateOf(env, method);
  int catchState = recordAll || catchMethod == nullptr || throwState == 0 || throwState == kNoMethodRecord
                       ? kNoMethodRecord
                       : filterStateOf(env, catchMethod);
  if (!shouldRecordException(recordAll, throwState, catchMethod != nullptr, catchState)) return;
  if (record->_lastException != nullptr) env->DeleteWeakGlobalRef(record->_lastException);
  record->_lastException = env->NewWeakGlobalRef(exception);
  resolveExceptionCallee(env);
  env->CallStaticVoidMethod(exceptionCalleClass.load(std::memory_order_acquire),
                            recordExceptionMethod.load(std::memory_order_acquire), exception);
  // Whatever the Java half threw stays out of the application's frames.
  if (env->ExceptionCheck()) env->ExceptionClear();
}

} // namespace mervolant
