#pragma once
// The probe calls of the Java half on the calling thread: the call site of
// the thread's current node and the situation of the thread when a probe
// records a payload.

#include <cstdint>

#include <jni.h>

namespace mervolant {

class CallStackTree;
class LiveThreadManager;

// The node flag of a probe event code (0 for a code not in the table).
std::uint32_t eventCodeToFlag(std::int32_t code);

// The node of the process-wide call-site tree for node's path from its root
// (the root itself left out), created with the missing levels. The caller
// holds THREAD_LOCK.
CallStackTree* getGlobalCallSiteNode(const CallStackTree* node);

// The number of call-site ids handed out so far (the last id).
std::uint32_t lastCallSiteId();

// The call site of the current node of the record (a ProbeHandler$CallSite
// with the id and the address of the call-site node's method record), or
// null. Without force only a node that already has an id answers.
jobject getCallSite(LiveThreadManager* record, JNIEnv* env, bool force);

// ProbeHandler.getCallSite0: the record argument resolved first (only the
// calling thread's own record is followed).
jobject getProbeCallSite(JNIEnv* env, jlong record, bool force);

// The seven values of a payload: mark, record address, CPU time, waiting,
// blocked and net-I/O totals, time.
struct PayloadInfo {
  std::int64_t values[7] = {0, 0, 0, 0, 0, 0, 0};
};

// Fills the payload information of the calling thread: only the time for
// the agent's own threads and threads without record or description.
void fillPayloadInfo(JNIEnv* env, jlong record, PayloadInfo& info, std::int32_t code, bool withCallSite,
                     std::int32_t stackLength, jlongArray stack);

// The record's part of fillPayloadInfo.
void addProbeEvent(LiveThreadManager* record, JNIEnv* env, PayloadInfo& info, std::int32_t code, bool withCallSite,
                   std::int32_t stackLength, jlongArray stack);

// In sampling mode: the node of the record's probe-event tree for the
// current payload's call stack (the pairs of `stack`, then the thread's Java
// frames below the agent's own).
CallStackTree* walkAnnotationStack(LiveThreadManager* record, JNIEnv* env, std::int32_t stackLength, jlongArray stack);

} // namespace mervolant
