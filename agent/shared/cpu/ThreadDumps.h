#pragma once

// Thread dumps of the profiled VM: one sample of the stack and state of
// every live, profiled thread, kept in the thread records until command 74
// sends them.

#include <cstdint>

#include <jni.h>
#include <jvmti.h>

namespace mervolant {

class CpuProfilingSession;
class ThreadData;

// Takes a dump of every listed thread that runs, is profiled and still has
// its Java thread (under CLASS_LOCK and THREAD_LOCK); marks thread dumps
// pending and taken. A JVMTI failure records nothing.
void triggerThreadDump(CpuProfilingSession* cpu, JNIEnv* env);

// The state code of a dumped thread from its JVMTI state: blocked on a
// monitor entry '@', waiting 'A', else runnable '?'.
std::int32_t threadDumpState(jint jvmtiState);

// Appends one dump to the record: the frames (innermost first, as JVMTI
// gives them) outermost first, frames without a method record dropped; a
// net-I/O method among them makes the state 'B'. The caller holds
// THREAD_LOCK.
void addThreadDumpEntry(ThreadData* record, std::int32_t state, const jvmtiFrameInfo* frames, jint frameCount,
                        std::int64_t time, JNIEnv* env);

} // namespace mervolant
