// The natives of com.mervolant.agent.AllocationCallee.

#include <string>

#include "core/StartupState.h"
#include "instrument/HierarchyReports.h"
#include "mervolant/NativeSupport.h"
#include "mervolant/Natives.h"

extern "C" {

JNIEXPORT void JNICALL Java_com_mervolant_agent_AllocationCallee_registerAllocation0(JNIEnv*, jclass, jobject,
                                                                                     jclass) {
  // Completed by the heap profiling (recording of one allocation).
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_AllocationCallee_registerClass0(JNIEnv* env, jclass, jclass target,
                                                                                jstring className) {
  if (mervolant::jvmti() == nullptr || className == nullptr) return;
  std::string name = mervolant::javaStringUtf(env, className);
  mervolant::resolvePendingClassRecords(env, target, name.c_str());
}

} // extern "C"
