#pragma once

// The agent's wiring into JVMTI: capabilities, the native-method prefix, the
// event callbacks and events, and the VM life-cycle events.

#include <atomic>

#include <jni.h>
#include <jvmti.h>

namespace mervolant {

// True when the JNI array-allocation functions are replaced.
extern std::atomic<bool> gJniInterception;
// Set by Agent.setHasShutdownActions; cleared when the actions have run.
extern std::atomic<bool> gHasShutdownActions;

// Requests the capabilities, installs the callbacks and enables the events.
// Answers false when the callbacks or the events could not be set.
bool enableCapabilitiesAndEvents(bool attach);

void JNICALL onVMInit(jvmtiEnv* jvmti, JNIEnv* env, jthread thread);
void JNICALL onVMDeath(jvmtiEnv* jvmti, JNIEnv* env);

// Creates the lock set's monitors and settles the Java version, the JNI
// allocation interception and the VM start time.
// The free and allocation events of the heap part.
void JNICALL onObjectFree(jvmtiEnv* jvmti, jlong tag);
void JNICALL onVMObjectAlloc(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jobject object, jclass clazz, jlong size);
void initVMDependentState(JNIEnv* env);

// Applies the sysprop= options (in option order) and empties their list.
void applySystemProperties(JNIEnv* env);

// Runs the Java half's shutdown actions once, when it has any.
void callHandleShutdownActions(JNIEnv* env);

} // namespace mervolant
