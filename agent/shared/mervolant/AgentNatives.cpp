// The natives of com.mervolant.agent.Agent.

#include "mervolant/AgentNatives.h"

#include <chrono>
#include <string>
#include <thread>

#include "comm/CommState.h"
#include "comm/OfflineCommunicator.h"
#include "core/AgentOptions.h"
#include "wiring/ClassEvents.h"
#include "wiring/JvmtiEvents.h"
#include "core/LiveProfilingSession.h"
#include "wiring/LiveSamplerSession.h"
#include "core/SessionLock.h"
#include "core/LockMask.h"
#include "core/StartupState.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/ThreadLifecycle.h"
#include "heap/Heapdump.h"
#include "heap/ObjectTags.h"
#include "instrument/Retransformation.h"
#include "mervolant/NativeSupport.h"
#include "runtime/Clock.h"
#include "mervolant/Natives.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

std::atomic<bool> gClassProbeRecording{false};

namespace {
// Guarded by CLASS_LOCK; heap-allocated and never destroyed at exit.
std::u16string* gCurrentScriptFileName = nullptr;
} // namespace

std::u16string* takeCurrentScriptFileName() {
  std::u16string* name = gCurrentScriptFileName;
  gCurrentScriptFileName = nullptr;
  return name;
}

} // namespace mervolant

using namespace mervolant;

extern "C" {

JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_updateVmStartTime0(JNIEnv*, jclass) {
  if (!checkInitialized()) {
    return;
  }
  gSession->setStartTime(currentTimeMicros(), true);
}

JNIEXPORT jlong JNICALL Java_com_mervolant_agent_Agent_getCounter(JNIEnv*, jclass) { return currentTimeMicros(); }

JNIEXPORT jboolean JNICALL Java_com_mervolant_agent_Agent_isOffline(JNIEnv*, jclass) {
  return gAgentOptions.offline ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_mervolant_agent_Agent_getPort(JNIEnv*, jclass) { return gCommunicatorPort.load(); }

JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_setThreadName(JNIEnv* env, jclass, jobject thread,
                                                                    jstring name) {
  if (!agentInitialized() || thread == nullptr) {
    return;
  }
  std::string text = javaStringUtf(env, name);
  setThreadName(env, thread, name != nullptr ? text.c_str() : nullptr);
}

JNIEXPORT jboolean JNICALL Java_com_mervolant_agent_Agent_hasStartupConfig(JNIEnv*, jclass) {
  return gHasStartupConfig.load() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_retransform(JNIEnv*, jclass, jclass target) {
  jvmtiEnv* env = jvmti();
  if (env == nullptr || !gJvmti11 || target == nullptr) {
    return;
  }
  retransformOneClass(env, target);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_retransformClasses(JNIEnv* env, jclass, jobjectArray names) {
  retransformClassesByName(env, names);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_addBookmark(JNIEnv* env, jclass, jstring text) {
  if (!checkInitialized()) {
    return;
  }
  std::string utf = javaStringUtf(env, text);
  SamplerSession* sampler = gSession->_samplerSession.load(std::memory_order_acquire);
  if (sampler == nullptr) return;
  SessionLock lock(gSession, THREAD_LOCK, env);
  sampler->addBookmark(currentTimeMicros(), utf.c_str());
}

JNIEXPORT jstring JNICALL Java_com_mervolant_agent_Agent_getAgentPath0(JNIEnv* env, jclass) {
  const std::u16string* path = gAgentJarPath;
  if (path == nullptr) {
    return nullptr;
  }
  return env->NewString(reinterpret_cast<const jchar*>(path->data()), static_cast<jsize>(path->size()));
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_setHasShutdownActions(JNIEnv*, jclass, jboolean has) {
  gHasShutdownActions.store(has != JNI_FALSE);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_setCurrentScriptFileName(JNIEnv* env, jclass,
                                                                               jbyteArray name) {
  std::u16string* copy = new std::u16string(utf16UnitsOfByteArray(env, name));
  bool locked = agentInitialized();
  if (locked) {
    gSession->lock(CLASS_LOCK, env);
  }
  delete gCurrentScriptFileName;
  gCurrentScriptFileName = copy;
  if (locked) {
    gSession->unlock(CLASS_LOCK, env);
  }
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_runnableSleep(JNIEnv*, jclass, jint millis) {
  if (millis > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(millis));
  }
}

JNIEXPORT jboolean JNICALL Java_com_mervolant_agent_Agent_isJvmti11(JNIEnv*, jclass) {
  return gJvmti11 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_setOverrideThreadStatus0(JNIEnv*, jclass, jint status) {
  LiveThreadManager* record = getCurrentThreadRecord();
  if (record != nullptr && !record->_excluded.load()) record->setOverrideThreadStatus(status);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_resetOverrideThreadStatus0(JNIEnv*, jclass) {
  LiveThreadManager* record = getCurrentThreadRecord();
  if (record != nullptr && !record->_excluded.load()) record->resetOverrideThreadStatus();
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_registerComponentType(JNIEnv* env, jclass, jclass target,
                                                                            jstring className, jint kind) {
  registerComponentType(env, target, className, kind);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_registerDisplayName(JNIEnv* env, jclass, jclass target,
                                                                          jstring className, jstring displayName,
                                                                          jint kind) {
  registerDisplayName(env, target, className, displayName, kind);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_setClassProbeRecording(JNIEnv*, jclass, jboolean on) {
  gClassProbeRecording.store(on != JNI_FALSE);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_registerThreadStart(JNIEnv* env, jclass, jobject thread) {
  if (!agentInitialized()) {
    return;
  }
  registerThreadStart(env, thread);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_setStoreThreadManagers(JNIEnv* env, jclass, jboolean store) {
  if (!agentInitialized()) {
    return;
  }
  setStoreThreadManagers(env, store != JNI_FALSE);
}

JNIEXPORT jobjectArray JNICALL Java_com_mervolant_agent_Agent_getJavaThreadManagers0(JNIEnv* env, jclass) {
  if (!agentInitialized()) {
    return nullptr;
  }
  return getJavaThreadManagers(env);
}

JNIEXPORT jlong JNICALL Java_com_mervolant_agent_Agent_getTag(JNIEnv* env, jclass, jobject object) {
  if (!agentInitialized()) {
    return 0;
  }
  return static_cast<jlong>(getObjectTag(gSession, env, object));
}

JNIEXPORT jboolean JNICALL Java_com_mervolant_agent_Agent_hasHeapDump(JNIEnv*, jclass) {
  return heapDumpTaken() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_runOfflineComm0(JNIEnv* env, jobject, jobject context,
                                                                     jint port) {
  if (!checkInitialized()) {
    return;
  }
  // One global reference per pass, released when the pass ends.
  jobject global = context != nullptr ? env->NewGlobalRef(context) : nullptr;
  runOfflineComm(env, global, port);
  if (global != nullptr) {
    env->DeleteGlobalRef(global);
  }
}

} // extern "C"
