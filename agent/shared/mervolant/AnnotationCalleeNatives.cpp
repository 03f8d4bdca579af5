// The natives of com.mervolant.agent.AnnotationCallee.

#include "instrument/AnnotationInstrumentation.h"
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
    JNIEnv* env, jclass, jobjectArray annotations, jobject nameField, jobject methodField, jobject passArgumentsField,
    jobject inheritedField, jobject idField, jclass calleeClass, jobject matchMethod) {
  jobject const fields[5] = {nameField, methodField, passArgumentsField, inheritedField, idField};
  mervolant::registerJavaInterceptionAnnotations(env, annotations, fields, calleeClass, matchMethod);
}

} // extern "C"
