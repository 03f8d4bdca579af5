#pragma once

// State that the natives of com.mervolant.agent.Agent keep for other parts.

#include <atomic>
#include <string>

#include <jni.h>
#include <jvmti.h>

namespace mervolant {

// Class-probe recording, switched by Agent.setClassProbeRecording; read by
// the class-load event.
extern std::atomic<bool> gClassProbeRecording;

// Takes the current script file name (set by Agent.setCurrentScriptFileName)
// away from the natives; null when none is set. The caller holds CLASS_LOCK
// (or runs when no other thread can set it) and owns the result.
std::u16string* takeCurrentScriptFileName();

} // namespace mervolant
