// The natives of com.mervolant.agent.AnnotationCallee.

#include "mervolant/Natives.h"

extern "C" {

JNIEXPORT void JNICALL Java_com_mervolant_agent_AnnotationCallee_addAnnotatedClassNames0(JNIEnv*, jclass, jobject,
                                                                                         jobject, jobject, jobject,
                                                                                         jobject, jint, jobject) {
  // Completed by the class events with the class hierarchy records (annotated class names).
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_AnnotationCallee_registerInterceptionAnnotations0(
    JNIEnv*, jclass, jobjectArray, jobject, jobject, jobject, jobject, jobject, jclass, jobject) {
  // Completed by the bytecode instrumentation (interception annotations).
}

} // extern "C"
