// The natives of com.mervolant.agent.InterceptionCallee.

#include "instrument/HierarchyReports.h"
#include "instrument/InterceptionRegistry.h"
#include "mervolant/Natives.h"

extern "C" {

JNIEXPORT void JNICALL Java_com_mervolant_agent_InterceptionCallee_addSubclassNames0(JNIEnv* env, jclass,
                                                                                     jobject lookup, jobject target,
                                                                                     jobject buffer, jint maximumLength,
                                                                                     jobject add) {
  mervolant::reportSubclassNames(env, lookup, target, buffer, maximumLength, add);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_InterceptionCallee_registerInterceptions0(
    JNIEnv* env, jclass, jboolean builtIn, jobjectArray descriptors, jobject targetField, jobject nameField,
    jobject signatureField, jobject enterField, jobject exitField, jobject calleeClassField,
    jobject calleeMethodField, jobject flagsField, jobject idField, jclass calleeClass, jobject methodsMethod,
    jobject matchMethod) {
  jobject const fields[9] = {targetField, nameField,        signatureField, enterField, exitField,
                             calleeClassField, calleeMethodField, flagsField,     idField};
  mervolant::registerJavaInterceptions(env, builtIn == JNI_TRUE, descriptors, fields, calleeClass, methodsMethod,
                                       matchMethod);
}

} // extern "C"
