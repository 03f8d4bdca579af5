#pragma once

// The JVMTI class events that feed the class registry.

#include <jni.h>
#include <jvmti.h>

namespace mervolant {

// Registers the loaded class (its fields follow at preparation).
void JNICALL onClassLoad(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jclass klass);
// Registers the prepared class with its fields, under CLASS_LOCK.
void JNICALL onClassPrepare(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jclass klass);

} // namespace mervolant
