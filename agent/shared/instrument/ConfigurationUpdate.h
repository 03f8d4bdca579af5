#pragma once
#include <atomic>

#include <jni.h>

namespace mervolant {

class ClassProfilingSession;
class DataWriter;
class SessionSettings;

// True until a configuration has been applied.
extern std::atomic<bool> gFirstConfiguration;

// Applies a session configuration to the instrumentation. Returns true when
// it has itself passed the configuration to the Java half.
bool applyConfiguration(ClassProfilingSession* classSession, SessionSettings* previous, SessionSettings* settings,
                        DataWriter* writer, JNIEnv* env);

// The settings of the last applyConfiguration call (null before the first)
// and the number of calls.
SessionSettings* lastAppliedConfiguration();
int appliedConfigurationCount();

} // namespace mervolant
