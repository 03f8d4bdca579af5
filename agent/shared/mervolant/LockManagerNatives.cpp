// The natives of com.mervolant.agent.LockManager: monitor, park and sleep
// periods reported by instrumented code. They do nothing without the agent.

#include "cpu/MonitorEvents.h"
#include "mervolant/NativeSupport.h"
#include "mervolant/Natives.h"

using namespace mervolant;

extern "C" {

JNIEXPORT void JNICALL Java_com_mervolant_agent_LockManager_registerContendedEnter(JNIEnv* env, jclass,
                                                                                   jobject thread, jobject owner,
                                                                                   jobject monitor) {
  if (!agentInitialized()) {
    return;
  }
  onContendedEnter(env, thread, monitor, owner, true);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_LockManager_registerWait(JNIEnv* env, jclass, jobject thread,
                                                                         jobject monitor) {
  if (!agentInitialized()) {
    return;
  }
  onWait(env, thread, monitor, true);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_LockManager_handleSleep(JNIEnv*, jclass, jobject thread,
                                                                        jboolean sleeping) {
  if (!agentInitialized()) {
    return;
  }
  handleSleep(thread, sleeping != JNI_FALSE);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_LockManager_finished(JNIEnv* env, jclass, jobject thread) {
  if (!agentInitialized()) {
    return;
  }
  onMonitorEntered(env, thread);
}

} // extern "C"
