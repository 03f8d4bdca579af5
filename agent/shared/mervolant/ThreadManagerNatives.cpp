// The natives of com.mervolant.agent.MervolantThreadManager.

#include "cpu/ThreadLifecycle.h"
#include "mervolant/Natives.h"

extern "C" {

JNIEXPORT jobject JNICALL Java_com_mervolant_agent_MervolantThreadManager_getCurrentMervolantThreadManager(
    JNIEnv* env, jclass, jobject thread) {
  return mervolant::getCurrentMervolantThreadManager(env, thread);
}

} // extern "C"
