// The natives of com.mervolant.agent.LockManager: monitor, park and sleep
// periods reported by instrumented code. They do nothing without the agent.

#include "mervolant/NativeSupport.h"
#include "mervolant/Natives.h"

using namespace mervolant;

extern "C" {

JNIEXPORT void JNICALL Java_com_mervolant_agent_LockManager_registerContendedEnter(JNIEnv*, jclass, jobject,
                                                                                   jobject, jobject) {
  if (!agentInitialized()) {
    return;
  }
  // Completed by the monitor registry: LiveCpuProfilingSession::onContendedEnter (instrumented).
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_LockManager_registerWait(JNIEnv*, jclass, jobject, jobject) {
  if (!agentInitialized()) {
    return;
  }
  // Completed by the monitor registry: LiveCpuProfilingSession::onWait (instrumented).
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_LockManager_handleSleep(JNIEnv*, jclass, jobject, jboolean) {
  if (!agentInitialized()) {
    return;
  }
  // Completed by the monitor registry: handleSleep.
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_LockManager_finished(JNIEnv*, jclass, jobject) {
  if (!agentInitialized()) {
    return;
  }
  // Completed by the monitor registry: LiveCpuProfilingSession::onMonitorEntered.
}

} // extern "C"
