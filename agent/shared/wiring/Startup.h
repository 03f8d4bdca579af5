#pragma once

// Start-up of the agent, shared by Agent_OnLoad and Agent_OnAttach, and the
// two agent threads.

#include <string>

#include <jni.h>
#include <jvmti.h>

namespace mervolant {

class LiveProfilingSession;

void startAgent(JavaVM* vm, char* options, bool attach);

// Puts agent.jar (one directory above the library's directory) on the boot
// class path and keeps its path.
void addAgentJarToBootClassPath();

// The path of agent.jar for a library at `libraryPath`: the directory above
// the library's directory, whatever the library's file is called.
std::string agentJarPathFor(const std::string& libraryPath);

// Starts the communication thread (unless offline) and, unless nowait, waits
// until a front end has started a session or the connection has closed.
void startCommThread(JNIEnv* env);

// Prints the profiling mode and, once the settings are configured, starts the
// sampler.
void reportModeAndStartSampler(LiveProfilingSession* session, JNIEnv* env);

// A new java.lang.Thread with the given name, for RunAgentThread.
jthread newJavaThread(JNIEnv* env, const char* name);

void JNICALL commThreadMain(jvmtiEnv* jvmti, JNIEnv* env, void* arg);
void JNICALL samplerThreadMain(jvmtiEnv* jvmti, JNIEnv* env, void* arg);

// The state code a thread already running at attach gets from its JVMTI
// thread state: '?' runnable, '@' blocked on a monitor entry, 'A' waiting;
// 0 for other states (the record keeps its code).
char seededStateCode(jint threadState);

} // namespace mervolant
