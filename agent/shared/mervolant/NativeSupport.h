#pragma once

// What the JNI natives share: the test whether the agent was started in this
// process, the notices for natives called without it, and small conversions
// of Java values.

#include <string>

#include <jni.h>

#include "core/StartupState.h"

namespace mervolant {

// True once start-up has obtained the JVMTI environment.
inline bool agentInitialized() { return jvmti() != nullptr; }

// For the controller and agent natives: true when the agent runs; otherwise
// answers false after printing, the first time in the process,
// "The native library has not been initialized.",
// "Profiling commands will be ignored." and
// "Did you forget the -agentpath parameter?".
bool checkInitialized();

// For the instrumented-code natives: a caller without a started agent means
// the Java half talks to another copy of the library. Prints the four
// "A different instance of the native library has been" lines and ends the
// process with exit code 0.
[[noreturn]] void exitDifferentInstance();

inline void requireAgentForInstrumentation() {
  if (__builtin_expect(!agentInitialized(), 0)) {
    exitDifferentInstance();
  }
}

// The modified UTF-8 text of a Java string; empty for null.
std::string javaStringUtf(JNIEnv* env, jstring text);

// The UTF-16 code units held by a Java byte[] (host byte order), up to the
// first 0 unit or the end of the array; an odd last byte is ignored.
std::u16string utf16UnitsOfByteArray(JNIEnv* env, jbyteArray units);


} // namespace mervolant
