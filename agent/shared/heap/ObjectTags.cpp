#include "heap/ObjectTags.h"

#include <jvmti.h>

#include "core/ClassData.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LockMask.h"
#include "core/SessionLock.h"
#include "core/StartupState.h"
#include "heap/AllocationTag.h"
#include "heap/LiveHeapProfilingSession.h"
#include "runtime/Clock.h"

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

std::uint64_t classObjectAllocationTag(JNIEnv*, ClassData* classRecord, CallStackTree* node) {
  LiveHeapProfilingSession* part = gLiveHeapSession.load(std::memory_order_acquire);
  if (part == nullptr || classRecord == nullptr || node == nullptr) return 0;
  const bool timed = gChronoHeap.load(std::memory_order_relaxed);
  const std::uint32_t time = timed ? static_cast<std::uint32_t>(currentTimeMicros() / 1000) : 0;
  AllocationInfo info;
  const std::uint64_t tag =
      encodeAllocationTagLocked(&info, kClassInstanceSize / 4, ARRAY_TYPE_NONE, classRecord, node, timed, time);
  if (tag != 0) part->recordAllocationLocked(info, kClassInstanceSize);
  return tag;
}

} // namespace mervolant
