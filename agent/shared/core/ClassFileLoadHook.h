#pragma once

#include <jni.h>
#include <jvmti.h>

namespace mervolant {

// The JVMTI ClassFileLoadHook: runs the class-load transformer under
// CLASS_LOCK and hands its bytes to the JVM in JVMTI memory.
void JNICALL onClassFileLoadHook(jvmtiEnv* jvmti, JNIEnv* env, jclass classBeingRedefined, jobject loader,
                                 const char* name, jobject protectionDomain, jint length, const unsigned char* data,
                                 jint* newLength, unsigned char** newData);

} // namespace mervolant
