// The natives of com.mervolant.agent.AnnotationCallee.

#include "instrument/HierarchyReports.h"
#include "mervolant/Natives.h"

extern "C" {

JNIEXPORT void JNICALL Java_com_mervolant_agent_AnnotationCallee_addAnnotatedClassNames0(
    JNIEnv* env, jclass, jobject lookup, jobject methodTarget, jobject classTarget, jobject inheritedTarget,
    jobject buffer, jint maximumLength, jobject add) {
  mervolant::reportAnnotatedClassNames(env, lookup, methodTarget, classTarget, inheritedTarget, buffer, maximumLength,
                                       add);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_AnnotationCallee_registerInterceptionAnnotations0(
    JNIEnv*, jclass, jobjectArray, jobject, jobject, jobject, jobject, jobject, jclass, jobject) {
  // Completed by the bytecode instrumentation (interception annotations).
}

} // extern "C"
