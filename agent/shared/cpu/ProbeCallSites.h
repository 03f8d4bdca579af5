#pragma once
// The probe calls of the Java half on the calling thread: the call site of
// the thread's current node and the situation of the thread when a probe
// records a payload.

#include <cstdint>

#include <jni.h>

namespace mervolant {

class CallStackTree;
class LiveThreadManager;
class MethodDesc;

// The node flag of a probe event code (0 for a code not in the table).
std::uint32_t eventCodeToFlag(std::int32_t code);

// The node of the process-wide call-site tree for node's path from its root
// (the root itself left out), created with the missing levels. The caller
// holds THREAD_LOCK.
CallStackTree* getGlobalCallSiteNode(const CallStackTree* node);

// The number of call-site ids handed out so far (the last id).
std::uint32_t lastCallSiteId();

// The call site of the current node of the record: its id (given to the node
// first when force is set and it has none) and the method of the first
// profiled node from it towards the root. False without one; without force
// only a node that already has an id answers.
bool findCallSite(LiveThreadManager* record, JNIEnv* env, bool force, std::int32_t* id, MethodDesc** method);

// ProbeHandler.getCallSite0: a ProbeHandler$CallSite (id, address of the
// method record) of the calling thread's record, or null (only the calling
// thread's own record is followed).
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
