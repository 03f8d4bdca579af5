// The natives of com.mervolant.agent.InterceptionCallee.

#include "mervolant/Natives.h"

extern "C" {

JNIEXPORT void JNICALL Java_com_mervolant_agent_InterceptionCallee_addSubclassNames0(JNIEnv*, jclass, jobject,
                                                                                     jobject, jobject, jint,
                                                                                     jobject) {
  // Completed by the class events with the class hierarchy records (subclass names).
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_InterceptionCallee_registerInterceptions0(
    JNIEnv*, jclass, jboolean, jobjectArray, jobject, jobject, jobject, jobject, jobject, jobject, jobject,
    jobject, jobject, jclass, jobject, jobject) {
  // Completed by the bytecode instrumentation (the interception registry).
}

} // extern "C"
