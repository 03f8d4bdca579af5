#pragma once

// Thread records through the life of their threads: created at ThreadStart
// (or on first use for threads that already ran), kept in the thread's JVMTI
// thread-local storage, excluded by name and group, and retired at
// ThreadEnd. The thread list holds the records for the session's views while
// it is switched on.

#include <atomic>
#include <cstdint>
#include <vector>

#include <jni.h>
#include <jvmti.h>

namespace mervolant {

class CallStackTree;
class LiveProfilingSession;
class LiveThreadManager;

// The record for threads without one of their own. It is excluded for good:
// threads that share it record nothing, so they never share a stack.
extern LiveThreadManager* gFallbackThreadRecord;
extern std::atomic<bool> gStoreThreadManagers;
// CPU recording and method-statistics recording for new records (the CPU
// session switches them).
extern std::atomic<bool> gInstrumentedRecording;
extern std::atomic<bool> gMethodStatsRecording;

// What the exclusion rules look at besides the names.
struct ThreadExclusionContext {
  bool agentThreads = false;       // option "mervolant-threads"
  bool showSystemThreads = false;  // setting showSystemThreads
  bool ibmThreadStates = false;
  bool jrockit = false;
};

// Whether a thread of this name and group is left out of profiling.
bool isExcludedThread(const char* name, const char* group, const ThreadExclusionContext& context);
bool isJavaFxThreadName(const char* name);

// Copies what entries and exits read from the session (stack size, CPU
// mode, time type, line numbers, exceptional-run settings): of gSession, or
// of the session given.
// With recordsLocked the caller holds THREAD_LOCK and the listed records
// follow a change of the CPU mode at once.
void updateThreadRecordSettings();
void updateThreadRecordSettings(LiveProfilingSession& session, bool recordsLocked);
// Whether records add the times of their own events: not in sampling mode
// (mode 3), where the sampler's ticks alone count.
void applyCpuModeToRecording(std::int32_t mode, bool recordsLocked);

// The calling thread's own record, so that the instrumented calls find it
// without asking the JVM; set and cleared by the thread itself. Initial-exec
// and without dynamic initialisation: read without any call.
extern __attribute__((tls_model("initial-exec"))) __thread LiveThreadManager* tCurrentRecord;
// The record from the thread's JVMTI storage (remembered in tCurrentRecord
// while the thread has not ended).
LiveThreadManager* lookUpCurrentThreadRecord();
// The calling thread's record, the fallback record when its storage is
// empty, null on a JVMTI error. Takes no lock.
inline LiveThreadManager* getCurrentThreadRecord() {
  LiveThreadManager* own = tCurrentRecord;
  return own != nullptr ? own : lookUpCurrentThreadRecord();
}
// The record of any thread from its storage, the fallback record when that
// is empty, null on a JVMTI error. Takes no lock.
LiveThreadManager* threadRecordOf(jthread thread);
// A new record in the thread's storage (caller holds DEAD_THREADS_LOCK and
// THREAD_LOCK); null when the thread's information cannot be read.
LiveThreadManager* createThreadRecord(jthread thread, JNIEnv* env);
// Fills the description and flags and applies the exclusion rules.
void initThreadRecord(JNIEnv* env, jthread thread, LiveThreadManager* record, const char* name, const char* group);

void JNICALL onThreadStart(jvmtiEnv* jvmti, JNIEnv* env, jthread thread);
// Agent.registerThreadStart, called by the creating thread before `thread`
// starts: the new thread's record takes the creator and its call path at
// ThreadStart.
void registerThreadStart(JNIEnv* env, jobject thread);
void JNICALL onThreadEnd(jvmtiEnv* jvmti, JNIEnv* env, jthread thread);

// Stops profiling the thread; without keepTree its CPU tree starts afresh.
void excludeThreadRecord(LiveThreadManager* record, JNIEnv* env, bool keepTree);
// Marks the record ended and frees its stack and references; the trees and
// the description stay for the thread list.
void endThreadRecord(LiveThreadManager* record, JNIEnv* env);

// The record's Java peer (a MervolantThreadManager), made on first use; null
// for a null record or before the Java half is bound.
jobject createJavaThreadManager(JNIEnv* env, LiveThreadManager* record);
// The calling thread's peer, making its record when it has none.
jobject getCurrentMervolantThreadManager(JNIEnv* env, jthread thread);
// The peers of the listed live threads, or null when none has one.
jobjectArray getJavaThreadManagers(JNIEnv* env);

// The listed records, live and ended (the caller holds THREAD_LOCK).
std::vector<LiveThreadManager*>& threadRecordList();
// The listed records of threads that have not ended, in list order (the
// caller holds THREAD_LOCK): what the sampler walks.
std::vector<LiveThreadManager*>& liveThreadRecordList();
// Whether an ended record holds nothing to keep: no call-tree or probe
// data, no thread dumps, no thread-state statistics and no state history
// not yet sent.
bool holdsNothingToKeep(const LiveThreadManager* record);
// Ended records with data whose trees are still in memory, and the nodes of
// those trees: past either bound the fold of ended threads is due at once.
constexpr std::int32_t kEndedRecordsInMemoryBound = 1000;
constexpr std::int64_t kEndedNodesInMemoryBound = 1 << 20;
bool endedThreadsOverBound();
std::int64_t treeNodeCount(const CallStackTree* root);
// The record's trees left memory (folded, or the record freed).
void endedThreadFolded(LiveThreadManager* record);
// While the sampler works on records outside THREAD_LOCK, records freed at
// their thread's end wait until it is done (all under THREAD_LOCK; holds
// nest).
void holdThreadRecordDeletion(bool hold);
// Agent.setStoreThreadManagers: the thread list on or off.
void setStoreThreadManagers(JNIEnv* env, bool store);
// Agent.setThreadName: the new name of a listed thread.
void setThreadName(JNIEnv* env, jthread thread, const char* name);

} // namespace mervolant
