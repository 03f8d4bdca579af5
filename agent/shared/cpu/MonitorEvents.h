#pragma once

// Monitor contention, waits and sleeps of application threads, reported by
// the JVMTI monitor events and by the LockManager natives of instrumented
// code. Each changes the thread's state and its blocked and waiting times;
// with monitor recording on, the monitor's record and the thread's pending
// monitor event are filled as well. Everything runs on the thread that
// blocks, waits or sleeps, and returns at once while thread profiling and
// monitor recording are both off.

#include <cstdint>

#include <jni.h>
#include <jvmti.h>

namespace mervolant {

class MonitorState;
struct MonitorRecord;

// The monitor state of the live CPU part, null before that part exists.
MonitorState* liveMonitors();

// The blocked and waiting thresholds of the kept events (microseconds).
void setMonitorThresholds(std::int32_t blocked, std::int32_t waiting);
// Monitor recording switched off: every thread record forgets its open
// monitor periods. Switched on from off: every monitor's and thread's
// statistics are zeroed (marks stay).
void monitorRecordingStopped(JNIEnv* env);
void monitorRecordingStarted(JNIEnv* env);

// The monitor record of an object (made when new), null for a null object
// or an object whose tag cannot be read.
MonitorRecord* monitorRecordOfObject(JNIEnv* env, jobject object);

void onContendedEnter(JNIEnv* env, jthread thread, jobject object, jthread owner, bool instrumented);
void onWait(JNIEnv* env, jthread thread, jobject object, bool instrumented);
void onMonitorEntered(JNIEnv* env, jthread thread);
void handleSleep(jthread thread, bool sleeping);

// The JVMTI callbacks.
void JNICALL onMonitorContendedEnter(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jobject object);
void JNICALL onMonitorContendedEntered(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jobject object);
void JNICALL onMonitorWait(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jobject object, jlong timeout);
void JNICALL onMonitorWaited(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jobject object, jboolean timedOut);

} // namespace mervolant
