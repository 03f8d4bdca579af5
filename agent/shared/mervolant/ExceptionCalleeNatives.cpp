// The natives of com.mervolant.agent.ExceptionCallee.

#include "instrument/ExceptionProbe.h"
#include "mervolant/Natives.h"

extern "C" {

JNIEXPORT void JNICALL Java_com_mervolant_agent_ExceptionCallee_setRecording(JNIEnv*, jclass, jboolean on) {
  mervolant::setExceptionRecording(on == JNI_TRUE);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_ExceptionCallee_updateConfig(JNIEnv*, jclass, jboolean recordAll) {
  mervolant::gRecordAllExceptions.store(recordAll == JNI_TRUE);
}

} // extern "C"
