// The natives of com.mervolant.agent.ExceptionCallee.

#include "mervolant/Natives.h"

extern "C" {

JNIEXPORT void JNICALL Java_com_mervolant_agent_ExceptionCallee_setRecording(JNIEnv*, jclass, jboolean) {
  // Completed by the exception probe (the recording flag and the JVMTI Exception event).
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_ExceptionCallee_updateConfig(JNIEnv*, jclass, jboolean) {
  // Completed by the exception probe (record all exceptions).
}

} // extern "C"
