// The natives of com.mervolant.agent.AgentEnvironment.

#include "mervolant/Natives.h"
#include "platform/ProcessId.h"

extern "C" {

JNIEXPORT jint JNICALL Java_com_mervolant_agent_AgentEnvironment_getPid0(JNIEnv*, jclass) {
  return mervolant::platform::currentProcessId();
}

} // extern "C"
