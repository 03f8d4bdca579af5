#pragma once

// The JVMTI class events that feed the class registry and the
// instrumentation, and the class natives of the Java half.

#include <atomic>
#include <cstdint>

#include <jni.h>
#include <jvmti.h>

namespace mervolant {

// Hands the class bytes to the transformer under CLASS_LOCK; a class that the
// transformer leaves alone keeps its own bytes (new length 0).
void JNICALL onClassFileLoadHook(jvmtiEnv* jvmti, JNIEnv* env, jclass classBeingRedefined, jobject loader,
                                 const char* name, jobject protectionDomain, jint length, const unsigned char* bytes,
                                 jint* newLength, unsigned char** newBytes);
class CallStackTree;

// The node of the heap dump's allocation tree at which the calling thread
// stands while allocation recording is on (the class object it loads is a
// recorded allocation there); null otherwise.
CallStackTree* getLoadingThreadAllocNode(JNIEnv* env);
// Registers the loaded class (its fields follow at preparation) and, with
// class-probe recording on, reports the class and its loader to the Java half.
void JNICALL onClassLoad(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jclass klass);
// Registers the prepared class with its fields, under CLASS_LOCK, and takes
// the method ids of Thread.sleep(J)V and (without JVMTI 1.2.3)
// sun.misc.Unsafe.park(ZJ)V.
void JNICALL onClassPrepare(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jclass klass);
// Binds the sleep and park natives to the wrappers that keep the thread's
// state, remembering the VM's own natives.
void JNICALL onNativeMethodBind(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jmethodID method, void* address,
                                void** newAddress);

// Takes the sleep and park method ids of classes that were prepared before
// the class events were delivered (at VMInit; their natives bind on first
// use).
void findSleepAndParkMethods(JNIEnv* env);

// The first method of the class with exactly this name and signature, or 0.
jmethodID findMethodId(jvmtiEnv* jvmti, jclass klass, const char* name, const char* signature);

// The replacement natives of Thread.sleep(J)V and Unsafe.park(ZJ)V.
void JNICALL sleepNativeWrapper(JNIEnv* env, jclass clazz, jlong millis);
void JNICALL parkNativeWrapper(JNIEnv* env, jobject unsafe, jboolean absolute, jlong time);

// The method ids taken at preparation (0 until then).
extern std::atomic<jmethodID> gSleepMethodId;
extern std::atomic<jmethodID> gParkMethodId;

// Agent.registerComponentType and Agent.registerDisplayName: the loaded-class
// record of the class object and the named record of the class name get the
// kind (and the display name); nothing before the agent is initialised.
void registerComponentType(JNIEnv* env, jclass target, jstring className, jint kind);
void registerDisplayName(JNIEnv* env, jclass target, jstring className, jstring displayName, jint kind);

} // namespace mervolant
