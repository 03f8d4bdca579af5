/*
 * Manages a thread's record from its start event to its end, and the lists that other code walks
 * to find records. A start event creates the record, stores it in JVMTI thread-local storage,
 * fills in name, group and exclusion, and hands over a creation stack announced earlier. An end
 * event releases the Java references and then either frees the record or keeps it listed and
 * counted. The lists, the pending creations and the retired records are shared under THREAD_LOCK.
 * Thread-local storage stays the way from a thread to its record even while records are not
 * listed.
 */
#include "cpu/ThreadLifecycle.h"

#include "core/UpwardCalls.h"

#include <cctype>
#include <cstring>
#include <iterator>
#include <mutex>

#include "core/AgentOptions.h"
#include "core/JavaBridge.h"
#include "core/LiveProfilingSession.h"
#include "core/LockMask.h"
#include "core/SessionLock.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/ThreadData.h"
#include "cpu/TreeWalk.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

// Stands in for a thread whose storage is empty. It is excluded, has no stack, and
// deleteThreadRecord refuses to free it.
LiveThreadManager* gFallbackThreadRecord = nullptr;
// Whether new records go into the two lists. Without listing, a record is reachable through its
// thread's storage and is normally freed when the thread ends.
std::atomic<bool> gStoreThreadManagers{true};
std::atomic<bool> gInstrumentedRecording{true};
std::atomic<bool> gMethodStatsRecording{false};

// Caches the current thread's record to save the JVMTI lookup. The initial-exec model reaches the
// variable at a fixed offset from the thread pointer, without a call into the TLS resolver.
__attribute__((tls_model("initial-exec"))) __thread LiveThreadManager* tCurrentRecord = nullptr;

namespace {

// Never destroyed: ThreadEnd events may still come while the process ends.
std::vector<LiveThreadManager*>* gThreadList = new std::vector<LiveThreadManager*>();
// The records whose threads have not ended. onThreadEnd takes a record out of here at once, while
// gThreadList may keep it.
std::vector<LiveThreadManager*>* gLiveThreadList = new std::vector<LiveThreadManager*>();
// Records freed while the sampler held on to them (THREAD_LOCK).
std::vector<LiveThreadManager*>* gRetiredRecords = new std::vector<LiveThreadManager*>();
// Counts nested holds; while it is above 0, ended records are parked in gRetiredRecords instead of
// being deleted.
int gDeletionHolds = 0;
// These two totals cover the ended records that are still kept, and endedThreadsOverBound compares
// them with their bounds. A record adds to both in onThreadEnd and is taken off in
// endedThreadFolded.
std::atomic<std::int32_t> gEndedInMemory{0};
std::atomic<std::int64_t> gEndedNodesInMemory{0};

void eraseRecord(std::vector<LiveThreadManager*>& list, LiveThreadManager* record) {
  // Short threads end soon after they start: search from the back.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (*it == record) {
      // A reverse iterator's base lies one element further on: for a match at index 3, it.base()
      // is index 4, and stepping once first gives 3.
      list.erase(std::next(it).base());
      return;
    }
  }
}


std::once_flag gFallbackOnce;

// A thread that the Java half announced before its start: the creating
// thread's record and call path then, and the new thread (weak).
struct PendingCreation {
  ThreadData* creator;
  std::vector<FrameRecord> path;
  jweak thread;
};
// Guarded by THREAD_LOCK; never destroyed (threads start until the end).
std::vector<PendingCreation>* gPendingCreations = new std::vector<PendingCreation>();

// Hands a pending creation stack to the starting thread's record (the caller
// holds THREAD_LOCK).
void takeCreationStack(JNIEnv* env, jthread thread, LiveThreadManager* record) {
  std::vector<PendingCreation>& list = *gPendingCreations;
  for (auto it = list.begin(); it != list.end(); ++it) {
    // A weak reference whose thread was collected does not match a live thread, so such entries
    // are passed over here.
    if (!env->IsSameObject(it->thread, thread)) continue;
    if (record != nullptr && record->_threadInfo != nullptr) {
      record->_threadInfo->creator = it->creator;
      record->_threadInfo->creationStack = std::move(it->path);
    }
    // The entry is used up even when there is no record or description to take the path.
    env->DeleteWeakGlobalRef(it->thread);
    list.erase(it);
    return;
  }
}

// Only the text is lowered, so the prefix must be given in lower case: "_Mervolant-1" matches
// "_mervolant". A text shorter than the prefix fails at its terminator.
bool startsWithIgnoringCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (*text == '\0' || std::tolower(static_cast<unsigned char>(*text)) != *prefix) return false;
  }
  return true;
}

bool equals(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

LiveThreadManager* fallbackRecord() {
  // Several threads may need the record first at the same moment; call_once lets one of them build
  // it and makes the others wait.
  std::call_once(gFallbackOnce, [] {
    auto* record = new LiveThreadManager(gSession, nullptr);
    record->_excluded.store(true);
    record->dropStack();
    gFallbackThreadRecord = record;
  });
  return gFallbackThreadRecord;
}

// Does not touch the lists, so the caller must have taken the record out or cleared them. After
// endThreadRecord the references are null and are not deleted a second time.
void deleteThreadRecord(LiveThreadManager* record, JNIEnv* env) {
  if (record == nullptr || record == gFallbackThreadRecord) return;
  endedThreadFolded(record);
  if (env != nullptr) {
    if (record->_threadRef != nullptr) env->DeleteWeakGlobalRef(record->_threadRef);
    if (record->_javaPeer != nullptr) env->DeleteGlobalRef(record->_javaPeer);
  }
  delete record;
}

// Thread.getId, looked up once.
jmethodID threadIdMethod(JNIEnv* env) {
  // The static makes the lookup run once, even with several threads arriving together. A failed
  // lookup is remembered too: null is then returned from there on, and thread ids stay 0.
  static jmethodID getThreadIdMethod = [env]() -> jmethodID {
    jclass threadClassLocal = env->FindClass("java/lang/Thread");
    if (threadClassLocal == nullptr) {
      env->ExceptionClear();
      return nullptr;
    }
    jmethodID id = env->GetMethodID(threadClassLocal, "getId", "()J");
    if (id == nullptr) env->ExceptionClear();
    env->DeleteLocalRef(threadClassLocal);
    return id;
  }();
  return getThreadIdMethod;
}

ThreadExclusionContext currentExclusionContext() {
  ThreadExclusionContext c;
  c.agentThreads = gAgentOptions.mervolantThreads;
  c.showSystemThreads = gSession->_settings != nullptr && gSession->_settings->showSystemThreads;
  c.ibmThreadStates = !gJvmtiThreadStates;
  c.jrockit = gJRockitVm.load();
  return c;
}

} // namespace

void updateThreadRecordSettings() {
  // Passes false because no lock is held here, so the recording flags of existing records are left
  // alone.
  if (gSession != nullptr) updateThreadRecordSettings(*gSession, false);
}

void applyCpuModeToRecording(std::int32_t mode, bool recordsLocked) {
  // In sampling mode the sampler's ticks alone give the trees their times:
  // entries, exits and monitor periods of the records add none, or each
  // wait would count twice. Leaving sampling records as at start-up.
  static std::atomic<bool> sampling{false};
  const bool now = mode == CPU_MODE_SAMPLING;
  // A change between two modes without sampling does nothing, which leaves recording flags that
  // were set elsewhere as they are.
  if (!now && !sampling.load()) return;
  sampling.store(now);
  gInstrumentedRecording.store(!now);
  // Without the lock the list cannot be walked; records made later still get the new value from
  // gInstrumentedRecording in initThreadRecord.
  if (!recordsLocked) return;
  for (LiveThreadManager* record : threadRecordList()) record->_recording = !now;
}

void updateThreadRecordSettings(LiveProfilingSession& session, bool recordsLocked) {
  ThreadRecordSettings& s = gThreadRecordSettings;
  s.stackSize = session._stackSize;
  s.cpuMode = session.getCpuMode();
  applyCpuModeToRecording(s.cpuMode, recordsLocked);
  s.exceptionalCap = session.getExceptionalCap();
  s.exceptionalTimeType = session.getExceptionalTimeType();
  // Without settings the time type and line-number choice keep their former values.
  if (const SessionSettings* settings = session._settings) {
    s.timeType = settings->timeType;
    s.lineNumbers = settings->lineNumbers;
  }
}

bool isJavaFxThreadName(const char* name) { return name != nullptr && equals(name, "JavaFX Application Thread"); }

// The order of the tests matters: agent threads are hidden before showSystemThreads is looked at,
// so "_mervolant-1" stays out even when system threads are shown. "Reference Handler" in group
// "system" is excluded unless they are shown. Null texts count as empty.
bool isExcludedThread(const char* name, const char* group, const ThreadExclusionContext& c) {
  if (name == nullptr) name = "";
  if (group == nullptr) group = "";
  if (!c.agentThreads && (startsWithIgnoringCase(name, "_mervolant") || startsWithIgnoringCase(name, "_halvorin"))) {
    return true;
  }
  if (c.showSystemThreads) return false;
  for (const char* n : {"AWT-Motif", "AWT-Windows", "AWT-Shutdown", "DestroyJavaVM", "Poller SunPKCS11-Darwin"}) {
    if (equals(name, n)) return true;
  }
  if (equals(group, "system")) return true;
  if (std::strstr(name, "Cleaner") != nullptr && equals(group, "InnocuousThreadGroup")) return true;
  if (c.ibmThreadStates &&
      (std::strncmp(name, "Attach API", 10) == 0 || equals(name, "MemoryPoolMXBean notification dispatcher") ||
       (equals(name, "file lock watchdog") && equals(group, "main")))) {
    return true;
  }
  if (c.jrockit) {
    for (const char* n : {"VM JFR Buffer Thread", "attached", "JMAPI event thread", "JFR request timer"}) {
      if (equals(name, n)) return true;
    }
  }
  return false;
}

std::vector<LiveThreadManager*>& threadRecordList() { return *gThreadList; }
std::vector<LiveThreadManager*>& liveThreadRecordList() { return *gLiveThreadList; }

// Says whether an ended record can go without losing data. A tree below either root, any time or
// count, a dump, a state history or trees in the dead-threads file keep it; a missing CPU root
// counts as a reason to keep it too.
bool holdsNothingToKeep(const LiveThreadManager* record) {
  const CallStackTree* cpu = record->_cpuRoot;
  const CallStackTree* probes = record->_probeEventRoot;
  const ThreadInfo* info = record->_threadInfo;
  const TimingStatistics& t = record->_timing;
  return cpu != nullptr && cpu->getFirstChild() == nullptr && cpu->time.get() == 0 && cpu->count.get() == 0 &&
         cpu->getTiming() == nullptr && (probes == nullptr || probes->getFirstChild() == nullptr) &&
         record->_threadDumps.empty() && t.waitingCount.get() == 0 && t.blockedCount.get() == 0 &&
         t.netIoCount.get() == 0 && t.waitingTime.get() == 0 && t.blockedTime.get() == 0 &&
         t.netIoTime.get() == 0 && (info == nullptr || info->historyStates.empty()) &&
         record->_deadFileOffset < 0;
}

std::int64_t treeNodeCount(const CallStackTree* root) {
  std::int64_t n = 0;
  // The cast serves the walker's signature; the callback counts nodes and changes nothing.
  if (root != nullptr) forEachPreOrder(const_cast<CallStackTree*>(root), [&n](CallStackTree*) { ++n; });
  return n;
}

// Exceeding either bound is enough, so a few ended threads with huge trees count as much as many
// small ones.
bool endedThreadsOverBound() {
  return gEndedInMemory.load(std::memory_order_relaxed) > kEndedRecordsInMemoryBound ||
         gEndedNodesInMemory.load(std::memory_order_relaxed) > kEndedNodesInMemoryBound;
}

void endedThreadFolded(LiveThreadManager* record) {
  // A negative value marks a record that is not in the totals. One with 12 nodes takes off 1 and
  // 12 and is then set to -1, so a second call changes nothing.
  if (record->_endedNodes < 0) return;
  gEndedInMemory.fetch_sub(1, std::memory_order_relaxed);
  gEndedNodesInMemory.fetch_sub(record->_endedNodes, std::memory_order_relaxed);
  record->_endedNodes = -1;
}

// Each hold needs its release: after two holds the first release leaves 1 and frees nothing, the
// second frees the parked records. Plain delete is enough, as endThreadRecord already gave up
// their Java references. The caller holds THREAD_LOCK.
void holdThreadRecordDeletion(bool hold) {
  gDeletionHolds += hold ? 1 : -1;
  if (gDeletionHolds > 0) return;
  for (LiveThreadManager* record : *gRetiredRecords) delete record;
  gRetiredRecords->clear();
}

// A null thread means the current one, as JVMTI defines it. Null is returned when there is no
// JVMTI environment or the call fails; empty storage gives the fallback record instead.
LiveThreadManager* threadRecordOf(jthread thread) {
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr) return nullptr;
  void* stored = nullptr;
  if (ti->GetThreadLocalStorage(thread, &stored) != JVMTI_ERROR_NONE) return nullptr;
  if (stored == nullptr) return fallbackRecord();
  return static_cast<LiveThreadManager*>(stored);
}

LiveThreadManager* lookUpCurrentThreadRecord() {
  LiveThreadManager* record = threadRecordOf(nullptr);
  // An ended record is not cached: onThreadEnd has cleared the cache, and the record may be freed
  // soon.
  if (record != nullptr && record->_stateCode.load(std::memory_order_relaxed) != THREAD_ENDED) {
    tCurrentRecord = record;
  }
  return record;
}

// The callers hold DEAD_THREADS_LOCK and THREAD_LOCK, since the lists change here. Null means that
// JVMTI could not describe the thread, and then nothing was created.
LiveThreadManager* createThreadRecord(jthread thread, JNIEnv* env) {
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr) return nullptr;
  jvmtiThreadInfo info;
  std::memset(&info, 0, sizeof info);
  if (ti->GetThreadInfo(thread, &info) != JVMTI_ERROR_NONE) return nullptr;
  jweak ref = thread != nullptr ? env->NewWeakGlobalRef(thread) : nullptr;
  auto* record = new LiveThreadManager(gSession, ref);
  if (gStoreThreadManagers.load()) {
    threadRecordList().push_back(record);
    liveThreadRecordList().push_back(record);
  }
  // A failure is reported, but the record is still initialized and returned.
  if (ti->SetThreadLocalStorage(thread, record) != JVMTI_ERROR_NONE) {
    MessageUtil::printMessage("Could not set thread local storage.");
  }
  jvmtiThreadGroupInfo groupInfo;
  std::memset(&groupInfo, 0, sizeof groupInfo);
  bool haveGroup = info.thread_group != nullptr &&
                   ti->GetThreadGroupInfo(info.thread_group, &groupInfo) == JVMTI_ERROR_NONE;
  initThreadRecord(env, thread, record, info.name != nullptr ? info.name : "",
                   haveGroup && groupInfo.name != nullptr ? groupInfo.name : "");
  // JVMTI allocated the name strings, so they go back through Deallocate, while group, parent and
  // class loader are JNI local references. The names may be freed now because ThreadInfo made its
  // own copies.
  ti->Deallocate(reinterpret_cast<unsigned char*>(info.name));
  if (haveGroup) {
    ti->Deallocate(reinterpret_cast<unsigned char*>(groupInfo.name));
    if (groupInfo.parent != nullptr) env->DeleteLocalRef(groupInfo.parent);
  }
  if (info.thread_group != nullptr) env->DeleteLocalRef(info.thread_group);
  if (info.context_class_loader != nullptr) env->DeleteLocalRef(info.context_class_loader);
  return record;
}

void initThreadRecord(JNIEnv* env, jthread thread, LiveThreadManager* record, const char* name, const char* group) {
  const std::int64_t now = gThreadClock.now();
  delete record->_threadInfo;
  record->_threadInfo = new ThreadInfo(record, name, group, "", now);
  // New records take over the current recording mode, which covers threads that start after a
  // change of the CPU mode.
  record->_recording = gInstrumentedRecording.load();
  record->_recordMethodStats = gMethodStatsRecording.load();
  record->_stackCaptured = false;
  record->_javaFxThread = isJavaFxThreadName(name);
  record->_agentThreadName = name != nullptr && startsWithIgnoringCase(name, "_mervolant");
  // Java code can be called only once the VM is live; a thread recorded earlier keeps id 0.
  if (env != nullptr && thread != nullptr && gVmLive.load()) {
    jmethodID getId = threadIdMethod(env);
    if (getId != nullptr) record->_threadInfo->threadId = env->CallLongMethod(thread, getId);
    if (env->ExceptionCheck()) env->ExceptionClear();
  }
  if (isExcludedThread(name, group, currentExclusionContext())) {
    excludeThreadRecord(record, env, false);
  } else if (record->_session != nullptr && record->_session->_startTime.load() == -1) {
    record->_session->setStartTime(now, false);
  }
}

void excludeThreadRecord(LiveThreadManager* record, JNIEnv* env, bool keepTree) {
  // The exchange lets the steps below run once, even if two callers exclude the same record.
  if (record->_excluded.exchange(true)) return;
  SessionLock hold(record->_session, THREAD_LOCK, env);
  record->dropStack();
  if (!keepTree) {
    record->_cpuRoot->recycle(&record->_pool);
    record->_cpuRoot = record->_pool.newNode();
  }
  // Must come last: after the recycling the old current node belongs to the pool. With keepTree
  // the position returns to the root of the kept tree.
  record->_currentNode = record->_cpuRoot;
}

void endThreadRecord(LiveThreadManager* record, JNIEnv* env) {
  // Set before anything is released, so code that walks the lists and tests the state skips this
  // record from now on.
  record->_stateCode.store(THREAD_ENDED);
  jobject peer = nullptr;
  {
    SessionLock hold(record->_session, THREAD_LOCK, env);
    peer = record->_javaPeer;
  }
  // The Java half merges the thread's probe data (a method that takes no
  // monitor, loads no class and calls no native: the callers hold locks).
  if (peer != nullptr && env != nullptr && deadThreadProbeHandlerClass != nullptr && mergeDeadMethod != nullptr) {
    // The peer is the record's own global reference, so this call must come before the references
    // are deleted below.
    env->CallStaticVoidMethod(deadThreadProbeHandlerClass, mergeDeadMethod, peer);
    if (env->ExceptionCheck()) env->ExceptionClear();
  }
  SessionLock hold(record->_session, THREAD_LOCK, env);
  record->_runnableWallTimes.clear();
  record->_runnableWallTimes.shrink_to_fit();
  record->dropStack();
  if (env != nullptr) {
    if (record->_threadRef != nullptr) env->DeleteWeakGlobalRef(record->_threadRef);
    if (record->_javaPeer != nullptr) env->DeleteGlobalRef(record->_javaPeer);
    if (record->_lastException != nullptr) env->DeleteWeakGlobalRef(record->_lastException);
  }
  // Cleared so that deleteThreadRecord does not delete the same references again.
  record->_threadRef = nullptr;
  record->_javaPeer = nullptr;
  record->_lastException = nullptr;
}

// Returns the record's global reference, which the record owns, so callers must not delete it. A
// Java exception is cleared and gives null.
jobject createJavaThreadManager(JNIEnv* env, LiveThreadManager* record) {
  if (record == nullptr || env == nullptr) return nullptr;
  if (record->_javaPeer != nullptr) return record->_javaPeer;
  if (threadManagerClass == nullptr || createThreadManagerMethod == nullptr) return nullptr;
  jobject local = env->CallStaticObjectMethod(threadManagerClass, createThreadManagerMethod,
                                              static_cast<jlong>(reinterpret_cast<std::intptr_t>(record)));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return nullptr;
  }
  if (local == nullptr) return nullptr;
  jobject global = env->NewGlobalRef(local);
  env->DeleteLocalRef(local);
  SessionLock hold(record->_session, THREAD_LOCK, env);
  // This function does not hold the lock during the Java call, so two threads may both have
  // created a peer. The first one stored wins; the other drops its reference and returns the
  // stored one.
  if (record->_javaPeer == nullptr) {
    record->_javaPeer = global;
  } else {
    env->DeleteGlobalRef(global);
  }
  return record->_javaPeer;
}

// The storage is read for the current thread, while a new record is stored for the given one, so
// thread must be the current thread.
jobject getCurrentMervolantThreadManager(JNIEnv* env, jthread thread) {
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr || env == nullptr) return nullptr;
  void* stored = nullptr;
  if (ti->GetThreadLocalStorage(nullptr, &stored) != JVMTI_ERROR_NONE) return nullptr;
  if (stored == nullptr) {
    if (!gJvmtiThreadStates) return nullptr;
    SessionLock hold(gSession, static_cast<LockMask>(DEAD_THREADS_LOCK | THREAD_LOCK), env);
    // Read again under the lock, since a record may have been stored between the first look and
    // the lock.
    if (ti->GetThreadLocalStorage(nullptr, &stored) != JVMTI_ERROR_NONE) return nullptr;
    if (stored == nullptr && thread != nullptr) stored = createThreadRecord(thread, env);
  }
  return createJavaThreadManager(env, static_cast<LiveThreadManager*>(stored));
}

jobjectArray getJavaThreadManagers(JNIEnv* env) {
  if (env == nullptr || threadManagerClass == nullptr) return nullptr;
  std::vector<jobject> peers;
  {
    SessionLock hold(gSession, THREAD_LOCK, env);
    for (LiveThreadManager* r : threadRecordList()) {
      // Local references are taken under the lock because an ending thread deletes its peer's
      // global reference. They keep the objects alive while the array is built without the lock.
      if (r->_stateCode.load() != THREAD_ENDED && r->_javaPeer != nullptr) peers.push_back(env->NewLocalRef(r->_javaPeer));
    }
  }
  jobjectArray array = nullptr;
  // Without peers, or when the array cannot be allocated, the result is null and not an empty
  // array.
  if (!peers.empty()) {
    array = env->NewObjectArray(static_cast<jsize>(peers.size()), threadManagerClass, nullptr);
    if (env->ExceptionCheck()) env->ExceptionClear();
  }
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (array != nullptr) env->SetObjectArrayElement(array, static_cast<jsize>(i), peers[i]);
    env->DeleteLocalRef(peers[i]);
  }
  return array;
}

void JNICALL onThreadStart(jvmtiEnv* ti, JNIEnv* env, jthread thread) {
  if (ti == nullptr || env == nullptr) return;
  SessionLock hold(gSession, static_cast<LockMask>(DEAD_THREADS_LOCK | THREAD_LOCK), env);
  void* stored = nullptr;
  LiveThreadManager* record = nullptr;
  // A thread may already have a record from getCurrentMervolantThreadManager, which is then
  // reused.
  if (ti->GetThreadLocalStorage(thread, &stored) != JVMTI_ERROR_NONE || stored == nullptr) {
    record = createThreadRecord(thread, env);
  } else {
    record = static_cast<LiveThreadManager*>(stored);
  }
  // The event runs on the started thread itself.
  tCurrentRecord = record;
  takeCreationStack(env, thread, record);
}

// Runs on the creating thread before the new one starts, and saves the creator's call path for
// takeCreationStack to pick up in onThreadStart.
void registerThreadStart(JNIEnv* env, jobject thread) {
  if (env == nullptr || thread == nullptr || gSession->_cpuSession == nullptr) return;
  SessionLock hold(gSession, THREAD_LOCK, env);
  LiveThreadManager* creator = getCurrentThreadRecord();
  if (creator == nullptr) return;
  // Announced threads that were collected without ever starting go.
  std::vector<PendingCreation>& list = *gPendingCreations;
  for (auto it = list.begin(); it != list.end();) {
    // A weak reference compares equal to null once its object was collected.
    if (env->IsSameObject(it->thread, nullptr)) {
      env->DeleteWeakGlobalRef(it->thread);
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  jweak ref = env->NewWeakGlobalRef(thread);
  if (ref == nullptr) {
    env->ExceptionClear();
    return;
  }
  const CallStackTree* node = creator->_currentNode != nullptr ? creator->_currentNode : creator->_cpuRoot;
  // The creation stack is the path of the heap dump's allocation node of the
  // creator's current node (THREAD_LOCK then HEAP_LOCK); the creator's own
  // node serves before the heap-dump part exists.
  const CallStackTree* allocationNode = gUpwardCalls.allocationNode(env, node, true);
  list.push_back(PendingCreation{creator, callPathOf(allocationNode != nullptr ? allocationNode : node), ref});
}

void JNICALL onThreadEnd(jvmtiEnv* ti, JNIEnv* env, jthread thread) {
  if (ti == nullptr || env == nullptr) return;
  SessionLock hold(gSession, static_cast<LockMask>(DEAD_THREADS_LOCK | THREAD_LOCK), env);
  void* stored = nullptr;
  if (ti->GetThreadLocalStorage(thread, &stored) != JVMTI_ERROR_NONE || stored == nullptr) return;
  auto* record = static_cast<LiveThreadManager*>(stored);
  // Cleared first, because the record may be deleted further down and the cache must not point to
  // it then.
  tCurrentRecord = nullptr;
  const std::int64_t now = gThreadClock.now();
  record->_endTime = now;
  if (record->_threadInfo != nullptr) record->_threadInfo->endTime = now;
  // The Java peer holds the record's address: a record that had one stays.
  const bool hadPeer = record->_javaPeer != nullptr;
  endThreadRecord(record, env);
  eraseRecord(liveThreadRecordList(), record);
  // A non-empty list counts as well as the flag.
  const bool listed = gStoreThreadManagers.load() || !threadRecordList().empty();
  // A listed record that holds nothing goes at once, like an unlisted one:
  // a program that starts and ends threads all the time keeps no memory
  // per ended thread.
  const bool empty = record != gFallbackThreadRecord && !hadPeer && holdsNothingToKeep(record);
  if (!listed || empty) {
    // The storage must let go of the record before it is deleted. If that fails, the record is
    // kept, since the thread still points to it.
    if (ti->SetThreadLocalStorage(thread, nullptr) != JVMTI_ERROR_NONE) {
      MessageUtil::printMessage("Could not set thread local storage in thread end.");
      return;
    }
    if (listed) eraseRecord(threadRecordList(), record);
    if (gDeletionHolds > 0) {
      gRetiredRecords->push_back(record);
    } else {
      deleteThreadRecord(record, env);
    }
    return;
  }
  // The sum is stored in the record so that endedThreadFolded later takes off exactly what was
  // added: 40 CPU nodes and 2 probe nodes add 42, whatever happens to the trees in between.
  record->_endedNodes = treeNodeCount(record->_cpuRoot) + treeNodeCount(record->_probeEventRoot);
  gEndedInMemory.fetch_add(1, std::memory_order_relaxed);
  gEndedNodesInMemory.fetch_add(record->_endedNodes, std::memory_order_relaxed);
}

void setStoreThreadManagers(JNIEnv* env, bool store) {
  jvmtiEnv* ti = jvmti();
  SessionLock hold(gSession, static_cast<LockMask>(DEAD_THREADS_LOCK | THREAD_LOCK), env);
  std::vector<LiveThreadManager*>& list = threadRecordList();
  if (store) {
    if (gStoreThreadManagers.load()) return;
    // The lists are rebuilt from the storage of all current threads, which is where records made
    // without listing are found. Threads without a record are passed over.
    list.clear();
    liveThreadRecordList().clear();
    // GetAllThreads returns local references; the frame releases them together.
    if (ti != nullptr && env != nullptr && env->PushLocalFrame(256) == JNI_OK) {
      jint count = 0;
      jthread* threads = nullptr;
      if (ti->GetAllThreads(&count, &threads) == JVMTI_ERROR_NONE) {
        ensureLocalCapacity(env, count);
        for (jint i = 0; i < count; ++i) {
          void* stored = nullptr;
          if (ti->GetThreadLocalStorage(threads[i], &stored) == JVMTI_ERROR_NONE && stored != nullptr) {
            list.push_back(static_cast<LiveThreadManager*>(stored));
            liveThreadRecordList().push_back(static_cast<LiveThreadManager*>(stored));
          }
        }
        ti->Deallocate(reinterpret_cast<unsigned char*>(threads));
      }
      env->PopLocalFrame(nullptr);
    }
    gStoreThreadManagers.store(true);
    return;
  }
  // Only ended records are freed here. Living threads still use theirs through their storage, and
  // onThreadEnd deals with those later.
  std::vector<LiveThreadManager*> ended;
  for (LiveThreadManager* r : list) {
    if (r->_stateCode.load() == THREAD_ENDED) ended.push_back(r);
  }
  list.clear();
  liveThreadRecordList().clear();
  for (LiveThreadManager* r : ended) deleteThreadRecord(r, env);
  gStoreThreadManagers.store(false);
}

// Finds the record by thread identity; ended records have no thread reference and are skipped. The
// two flags derived from the name follow it, while the exclusion stays as it was decided at the
// start.
void setThreadName(JNIEnv* env, jthread thread, const char* name) {
  SessionLock hold(gSession, THREAD_LOCK, env);
  for (LiveThreadManager* r : threadRecordList()) {
    if (r->_threadRef == nullptr || r->_threadInfo == nullptr || !env->IsSameObject(r->_threadRef, thread)) continue;
    r->_threadInfo->setName(name);
    r->_javaFxThread = isJavaFxThreadName(name);
    r->_agentThreadName = name != nullptr && startsWithIgnoringCase(name, "_mervolant");
  }
}

} // namespace mervolant
