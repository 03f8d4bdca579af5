#pragma once

// Object tags of the heap profiling that other parts use.

#include <cstdint>

#include <jni.h>

namespace mervolant {

class CallStackTree;
class ClassData;
class ProfilingSession;

// The JVMTI tag of an object: a tagged object keeps its tag; an untagged one
// gets ++gTagCounter under HEAP_LOCK. 0 when the tag cannot be read or set.
std::uint64_t getObjectTag(ProfilingSession* session, JNIEnv* env, jobject object);

// The allocation tag of a class object recorded as an allocation at `node`
// (the class's own record is `classRecord`), or 0 when it is not recorded:
// the caller then gives the class a plain tag. The caller holds CLASS_LOCK
// and HEAP_LOCK.
std::uint64_t classObjectAllocationTag(JNIEnv* env, ClassData* classRecord, CallStackTree* node);

} // namespace mervolant
