#include "heap/ObjectTags.h"

#include <jvmti.h>

#include "core/LiveClassProfilingSession.h"
#include "core/LockMask.h"
#include "core/SessionLock.h"
#include "core/StartupState.h"

namespace mervolant {

std::uint64_t getObjectTag(ProfilingSession* session, JNIEnv* env, jobject object) {
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr || object == nullptr) return 0;
  jlong tag = 0;
  if (ti->GetTag(object, &tag) != JVMTI_ERROR_NONE) return 0;
  if (tag != 0) return static_cast<std::uint64_t>(tag);
  SessionLock hold(session, HEAP_LOCK, env);
  if (ti->GetTag(object, &tag) != JVMTI_ERROR_NONE) return 0;
  if (tag == 0) {
    std::uint64_t fresh = ++gTagCounter;
    if (ti->SetTag(object, static_cast<jlong>(fresh)) != JVMTI_ERROR_NONE) return 0;
    tag = static_cast<jlong>(fresh);
  }
  return static_cast<std::uint64_t>(tag);
}

std::uint64_t classObjectAllocationTag(JNIEnv*, ClassData*, CallStackTree*) {
  // Allocation recording (encodeAllocationTag with 80 units of 4 bytes,
  // type code 2, the chrono-heap time, then recordAllocation with 320 bytes)
  // completes this call site; until then class objects are never recorded
  // allocations.
  return 0;
}

} // namespace mervolant
