#include "core/ClassEvents.h"

#include "core/ClassData.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LockMask.h"
#include "core/SessionLock.h"
#include "core/StartupState.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

void JNICALL onClassLoad(jvmtiEnv*, JNIEnv* env, jthread, jclass klass) {
  if (klass == nullptr || env == nullptr || gClassSession.load(std::memory_order_acquire) == nullptr ||
      jvmti() == nullptr) {
    return;
  }
  // The loading thread's allocation node makes the class object a recorded
  // allocation; without allocation recording there is none.
  ClassData* record = getClassData(klass, env, false, true, nullptr);
  if (record == nullptr) {
    MessageUtil::debug(DEBUG_INSTRUMENTATION, 2, "CLASS LOAD WITHOUT CLASS DATA\n");
    return;
  }
  MessageUtil::debug(DEBUG_INSTRUMENTATION, 2, "CLASS LOAD %s\n", record->_name != nullptr ? record->_name : "");
  // The instrumentation's pending hierarchy records and the class-probe
  // notification of the Java half follow here.
}

void JNICALL onClassPrepare(jvmtiEnv*, JNIEnv* env, jthread, jclass klass) {
  LiveClassProfilingSession* part = gClassSession.load(std::memory_order_acquire);
  if (klass == nullptr || env == nullptr || part == nullptr || jvmti() == nullptr) return;
  SessionLock hold(part->session(), CLASS_LOCK, env);
  ClassData* record = getClassData(klass, env, true, true, nullptr);
  if (record == nullptr) {
    MessageUtil::debug(DEBUG_INSTRUMENTATION, 2, "CLASS PREPARE WITHOUT CLASS DATA\n");
    return;
  }
  MessageUtil::debug(DEBUG_INSTRUMENTATION, 2, "CLASS PREPARE %s\n", record->_name != nullptr ? record->_name : "");
  // The sleep and park method ids for the native-method bindings are taken
  // here by the class natives.
}

} // namespace mervolant
