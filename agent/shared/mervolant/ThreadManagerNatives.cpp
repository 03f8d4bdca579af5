// The natives of com.mervolant.agent.MervolantThreadManager.

#include "mervolant/Natives.h"

extern "C" {

JNIEXPORT jobject JNICALL Java_com_mervolant_agent_MervolantThreadManager_getCurrentMervolantThreadManager(
    JNIEnv*, jclass, jobject) {
  // Completed by the thread lifecycle (the calling thread's Java peer, made on first use).
  return nullptr;
}

} // extern "C"
