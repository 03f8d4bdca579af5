#pragma once

// Method records for call-tree nodes that are not Java methods (splits of a
// method by a parameter value, HTTP and RMI calls, probe events), which the
// Java half asks for by name and passes back to the recording natives as
// addresses. Splits are capped per configuration: past the cap every further
// split of a kind lands on one shared "capped" node of that kind.

#include <atomic>
#include <cstdint>

#include <jni.h>

namespace mervolant {

class ClassData;
class ClassProfilingSession;
class MethodDesc;

// The cap (the splittingCap setting of the last configuration).
extern std::atomic<std::int32_t> gSplittingCap;

// Whether records of this kind and sub-kind count against the cap.
bool splitCapApplies(std::int32_t kind, std::int32_t subKind);

// The records of one class part; every call is made under CLASS_LOCK.
class InterceptionMethodRecords {
 public:
  // `owners`: the records new nodes belong to for split kinds 1, 2, 3 and
  // all other kinds.
  InterceptionMethodRecords(ClassProfilingSession* part, ClassData* const owners[4]);

  // A new record named after the whole name on the owner of its kind, or,
  // for a capped kind past the cap, the capped node of the kind.
  MethodDesc* create(const char* name, std::int32_t kind, std::int32_t subKind, std::int32_t cap);
  // The capped node (created and registered on first use) and its class.
  MethodDesc* cappedMethod(std::int32_t kind, std::int32_t subKind);
  ClassData* cappedClass(std::int32_t kind);
  // The capped nodes made so far (null for those not yet made), in the order
  // kind-1 splits, kind-2 splits, HTTP, RMI.
  MethodDesc* cappedNode(int slot) const { return _cappedMethods[slot]; }
  void resetCounter() { _counter = 0; }
  std::int32_t counter() const { return _counter; }

 private:
  ClassProfilingSession* _part;
  ClassData* _owners[4];
  ClassData* _cappedClasses[3] = {};
  MethodDesc* _cappedMethods[4] = {};
  std::int32_t _counter = 0;
};

// ProbeHandler.createInterceptionMethodId: the record's address, 0 for a
// null name.
jlong createInterceptionMethod(JNIEnv* env, jstring name, jint kind, jint subKind);
// Command 113: the counter restarts and the Java half learns the capped nodes.
void resetSplittingCap(JNIEnv* env);
// ProbeHandler.addComplexityInterception: the new id less 20000, -1 when a
// string is missing.
jint addComplexityInterception(JNIEnv* env, jstring className, jstring methodName, jstring signature);

} // namespace mervolant
