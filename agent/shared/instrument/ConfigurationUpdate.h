#pragma once
#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

#include <jni.h>

#include "instrument/InterceptionRegistry.h"
#include "runtime/MethodKey.h"

namespace mervolant {

class ClassProfilingSession;
class DataWriter;
class SessionSettings;

// True until a configuration has been applied.
extern std::atomic<bool> gFirstConfiguration;

// The next interception ids of new split and complexity methods (CLASS_LOCK).
extern std::int32_t gNextSplitIndex;
extern std::int32_t gNextComplexityIndex;

// Set while a configuration switches array-allocation recording on: the
// classes it retransforms get the array hooks before the flag itself is on.
extern std::atomic<bool> gArrayAllocTurningOn;

// Applies a session configuration to the instrumentation: the registered
// interceptions and method ids, the exceptional methods, the class filters,
// and then retransforms exactly the loaded classes whose instrumentation
// changes. With a writer the progress goes into the reply of command 1 (the
// result record last, left in the writer). Returns true when it has itself
// passed the configuration to the Java half.
bool applyConfiguration(ClassProfilingSession* classSession, SessionSettings* previous, SessionSettings* settings,
                        DataWriter* writer, JNIEnv* env);

// The settings of the last applyConfiguration call (null before the first)
// and the number of calls.
SessionSettings* lastAppliedConfiguration();
int appliedConfigurationCount();

// The exceptional methods of a class (internal name), or null; the caller
// holds CLASS_LOCK.
const std::vector<MethodKey*>* exceptionalMethodsOf(const char* className);

// The built-in interception ids that applied to a loaded class, kept so that
// a configuration that switches one of their probes retransforms it. The
// caller holds CLASS_LOCK. Ids of a class are recorded once (by the
// transformer, with open targets) and completed by the attach analysis with
// the ids of interceptions that were not active.
void recordClassInterceptionIds(const char* className, const std::vector<ProbeIdRecord>& records);
void recordClassInterceptionIdSet(const char* className, const std::set<std::int32_t>& ids);
// The ids recorded for a class (its open targets point into the record,
// valid until the next record call); the caller holds CLASS_LOCK.
std::vector<ProbeIdRecord> classInterceptionIdsOf(const char* className);

} // namespace mervolant
