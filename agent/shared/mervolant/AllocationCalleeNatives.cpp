// The natives of com.mervolant.agent.AllocationCallee.

#include "mervolant/Natives.h"

extern "C" {

JNIEXPORT void JNICALL Java_com_mervolant_agent_AllocationCallee_registerAllocation0(JNIEnv*, jclass, jobject,
                                                                                     jclass) {
  // Completed by the heap profiling (recording of one allocation).
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_AllocationCallee_registerClass0(JNIEnv*, jclass, jclass, jstring) {
  // Completed by the class events (resolvePendingClassRecords).
}

} // extern "C"
