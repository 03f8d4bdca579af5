/*
 * Keeps the counts, bytes and call trees of recorded objects, separately for those still alive and
 * those collected. recordNewObject packs an allocation into a tag, counts it and sets the tag on
 * the object; when the object dies its tag is queued, and takeFreedTag later moves the object from
 * the live to the collected side. Depending on the tree mode, call trees grow with each allocation
 * or are built on request by iterating over the tagged objects. HEAP_LOCK guards the sets, the
 * cumulative trees and the node pool, and methods ending in Locked expect the caller to hold it.
 */
#include "heap/LiveHeapProfilingSession.h"

#include <memory>

#include "core/RecordingState.h"
#include "core/AgentOptions.h"
#include "core/ClassData.h"
#include "core/JavaBridge.h"
#include "core/UpwardCalls.h"
#include "core/ClassProfilingSession.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/LockMask.h"
#include "core/SamplerSession.h"
#include "core/Selections.h"
#include "core/SessionLock.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "cpu/CSTVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuRecording.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/RawId.h"
#include "cpu/ThreadLifecycle.h"
#include "heap/AllocationRecord.h"
#include "heap/FreedTagQueue.h"
#include "heap/Heapdump.h"
#include "platform/Files.h"
#include "runtime/Clock.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/FileDataReader.h"
#include "runtime/FileDataWriter.h"
#include "runtime/MessageUtil.h"
#include "runtime/TempFiles.h"

namespace mervolant {

// Set by the constructor and cleared by the destructor. Recorders run on application threads and
// give up when they find null here.
std::atomic<LiveHeapProfilingSession*> gLiveHeapSession{nullptr};

namespace {

// Needed where the list of classes is walked, or class records are created, while the allocation
// sets change.
constexpr LockMask kClassesAndHeap = CLASS_LOCK | HEAP_LOCK;
// The had-data flag of recorded allocations in the snapshot header.
constexpr int kHadAllocationData = 1;
// Frees reach the sets on the sampler's tick and with every request; an
// allocating thread takes some only when this many wait (without a sampler,
// or while it falls behind), at most kRecorderDrainLimit at a time, so that
// the frees of a large collection are spread over many allocations.
constexpr std::uint64_t kRecorderDrainBacklog = 1 << 16;
constexpr std::uint64_t kRecorderDrainLimit = 1024;
// The largest 64-bit value, so the limit does not end a drain before the queue is empty.
constexpr std::uint64_t kDrainAll = ~std::uint64_t{0};

// The record of a class id (1..11 the built-in records).
ClassData* classOfId(std::uint32_t id) { return id != 0 ? getClassDataById(id) : nullptr; }

bool isArrayRecord(const ClassData* record) { return record != nullptr && record->_arrayTypeCode >= ARRAY_TYPE_OBJECT; }

// Sizes are kept in units of 4 bytes to fit 32 bits: 24 bytes give 6 units, and 30 bytes give 7,
// the rest being dropped. Negative sizes become 0, and sizes of 16 GiB or more are held at the
// largest value instead of wrapping.
std::uint32_t sizeUnitsOf(std::int64_t size) {
  const std::int64_t units = size >> 2;
  return units > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(units < 0 ? 0 : units);
}

void reportIterationError(jvmtiError err) {
  if (err != JVMTI_ERROR_NONE) MessageUtil::printMessage("error iterating over heap %d", static_cast<int>(err));
}

// False means that the cumulative trees are not maintained, so callers must not take their
// contents for recorded data.
bool treesRecorded(ProfilingSession* session) {
  return session->getAllocTreeRecordingType() != ALLOC_TREES_ON_REQUEST;
}

// The live-object iteration's state (heap callbacks run on the VM thread:
// everything they need travels in the user data).
struct LiveObjectScanState {
  LiveHeapProfilingSession* part;
  // Null takes objects of every class.
  const ClassSelection* selection;
  // Null when the objects are to be added to the live tree without being written out.
  DataWriter* writer;
  // When set, nodes are translated to those of the heap dump and the live tree is left alone.
  bool remap;
};

} // namespace

// The callbacks of the live-object iterations.
struct LiveObjectScan {
  // Handles one tagged object: it is added to the live tree, written as a record, or both. The tag
  // is decoded with false because the object is still alive and its slot must stay in use.
  static jvmtiIterationControl JNICALL liveObjectCallback(jlong, jlong size, jlong* tagPtr, void* data) {
    auto& s = *static_cast<LiveObjectScanState*>(data);
    AllocationInfo info;
    std::uint32_t classId = 0;
    std::uint32_t generation = 0;
    if (!decodeAllocationTag(static_cast<std::uint64_t>(*tagPtr), false, &info, &classId, &generation) ||
        !countsForRecording(generation)) {
      return JVMTI_ITERATION_CONTINUE;
    }
    ClassData* record = classOfId(classId);
    const int code = record != nullptr ? static_cast<int>(record->_arrayTypeCode) : static_cast<int>(ARRAY_TYPE_NONE);
    // Primitive arrays are reported without a class record; the type code written beside it tells
    // them apart.
    ClassData* reported = isPrimitiveArrayCode(code) ? nullptr : record;
    const std::uint32_t units = sizeUnitsOf(size);
    CallStackTree* node = info.node;
    if (!s.remap) node = s.part->addToLiveObjectTree(node, reported, s.selection, units);
    // Without remapping, node is now the one in the live tree, or null if the selection left the
    // object out, so the file holds just the selected objects.
    if (s.writer != nullptr && node != nullptr && !s.part->isUnrecordedNode(node)) {
      // A heap callback may not call JNI, hence no environment is passed and no locking is asked
      // for.
      if (s.remap) node = s.part->heapdump()->getAllocationNode(nullptr, node, false);
      DataWriter& w = *s.writer;
      // The leading 1 announces a record and a 0 ends the list. scanLiveObjectRecords reads the
      // fields back in this order and must change together with it.
      w.writeByte(1);
      writeRawId(w, rawId(node));
      writeRawId(w, rawId(reported));
      w.writeShort(code);
      w.writeInt(static_cast<std::int32_t>(units));
    }
    return JVMTI_ITERATION_CONTINUE;
  }
};

namespace {

struct CountObjectsState {
  LiveHeapProfilingSession* part;
};

// Counts one heap object, recorded or not. The class is found through the tag of its class object,
// so an object whose class has no tag or no record is left out.
jvmtiIterationControl JNICALL countObjectCallback(jlong classTag, jlong size, jlong*, void* data) {
  if (classTag == 0) return JVMTI_ITERATION_CONTINUE;
  ClassData* record = findClassDataByTag(static_cast<std::uint64_t>(classTag));
  if (record == nullptr) return JVMTI_ITERATION_CONTINUE;
  int code = record->_arrayTypeCode;
  // A type code outside the array range is worked out again from the class name.
  if (code < ARRAY_TYPE_OBJECT || code > ARRAY_TYPE_LAST_PRIMITIVE) code = getArrayTypeCode(record->_name);
  auto* part = static_cast<CountObjectsState*>(data)->part;
  // Primitive arrays are counted by type code, everything else by class.
  AllocationRecord* r = isPrimitiveArrayCode(code) ? part->typeRecord(SET_ALL_OBJECTS, code)
                                                   : part->getClassRecord(record, SET_ALL_OBJECTS);
  ++r->count;
  r->bytes += size;
  return JVMTI_ITERATION_CONTINUE;
}

// Carries the arguments of scanLiveObjectRecords into the heap callback; the pointers refer to the
// caller's objects and are valid during the iteration.
struct ScanObjectsState {
  LiveHeapProfilingSession* part;
  ClassCountTable* counters;
  const IntHashSet* selected;
  const IntHashSet* excluded;
  const ClassSelection* selection;
  bool inclusive;
  CallStackTree* viewRoot;
};

struct SweepState {
  void (*visit)(std::uint64_t*, void*);
  void* context;
};

// The visitor works on an unsigned copy that is written back afterwards, so it can replace a tag,
// or remove it by setting 0.
jvmtiIterationControl JNICALL sweepCallback(jlong, jlong, jlong* tagPtr, void* data) {
  auto& s = *static_cast<SweepState*>(data);
  auto tag = static_cast<std::uint64_t>(*tagPtr);
  s.visit(&tag, s.context);
  *tagPtr = static_cast<jlong>(tag);
  return JVMTI_ITERATION_CONTINUE;
}

// The tag goes in by value and stays on the object as it is; what changes is the node recorded
// behind it.
jvmtiIterationControl JNICALL remapTagCallback(jlong, jlong, jlong* tagPtr, void* data) {
  remapAllocationTagNode(static_cast<std::uint64_t>(*tagPtr), static_cast<Heapdump*>(data));
  return JVMTI_ITERATION_CONTINUE;
}

// Gives an untagged object the next number of the shared counter. markHeap holds its locks over
// the iteration that calls this.
jvmtiIterationControl JNICALL tagUntaggedObject(jlong, jlong, jlong* tagPtr, void*) {
  *tagPtr = static_cast<jlong>(++gTagCounter);
  return JVMTI_ITERATION_CONTINUE;
}

// Settles one queued free, called by the queue's drain with HEAP_LOCK held.
void takeFreedTag(std::uint64_t tag, void* context) {
  auto* part = static_cast<LiveHeapProfilingSession*>(context);
  AllocationInfo info;
  std::uint32_t classId = 0;
  std::uint32_t generation = 0;
  // Decoding with true also releases the tag's slot. It comes before the generation test so that
  // slots of data that was reset are released too.
  if (!decodeAllocationTag(tag, true, &info, &classId, &generation)) return;
  if (!countsForRecording(generation)) return;
  ClassData* record = classOfId(classId);
  // recordFreeLocked relies on a class record to find its live and collected sets.
  if (record == nullptr) return;
  (isArrayRecord(record) ? gTelemetryLiveArrays : gTelemetryLiveObjects).fetch_sub(1, std::memory_order_relaxed);
  gTelemetryFreedObjects.fetch_add(1, std::memory_order_relaxed);
  part->recordFreeLocked(info, record);
}

} // namespace

jvmtiIterationControl JNICALL scanObjectCallback(jlong, jlong size, jlong* tagPtr, void* data);

LiveHeapProfilingSession::LiveHeapProfilingSession(ProfilingSession* owner)
    : HeapProfilingSession(owner), _cumulativeCollectedTree(_pool.newNode()), _cumulativeLiveTree(_pool.newNode()) {
  // The trees exist by now. The release store pairs with the acquire load in recordNewObject, so a
  // recorder that sees the pointer also sees them.
  gLiveHeapSession.store(this, std::memory_order_release);
  setTaggedObjectSweep(this);
}

LiveHeapProfilingSession::~LiveHeapProfilingSession() {
  setTaggedObjectSweep(nullptr);
  LiveHeapProfilingSession* self = this;
  // Clears the pointer only if it still names this object; a part created in the meantime stays
  // registered.
  gLiveHeapSession.compare_exchange_strong(self, nullptr);
  closeAllocTempFiles();
  _cumulativeCollectedTree->deleteTree();
  _cumulativeLiveTree->deleteTree();
}

Heapdump* LiveHeapProfilingSession::heapdump() const { return _session->_heapdump; }

// Besides null and the shared unrecorded node, this catches nodes whose method is the merged
// method of the unrecorded slot. The null test on node->method keeps a node without a method from
// matching a merged method that is null as well.
bool LiveHeapProfilingSession::isUnrecordedNode(const CallStackTree* node) const {
  if (node == nullptr || node == unrecordedNode()) return true;
  const ClassProfilingSession* classes = _session->_classSession;
  return classes != nullptr && node->method != nullptr && node->method == classes->mergedNodeMethod(kUnrecordedSlot);
}

// Works out the size from the tag's data and the class record, so that a free can take out of the
// trees what the allocation put in. An array of 6 units counts 24 bytes; a plain object takes the
// instance size of its class, rounded down to a multiple of 4. Without a record the size is 0, and
// just the number of objects changes.
std::int64_t LiveHeapProfilingSession::treeSize(const AllocationInfo& info, const ClassData* record) {
  if (record == nullptr) return 0;
  const int code = record->_arrayTypeCode;
  if (code >= ARRAY_TYPE_OBJECT && code <= ARRAY_TYPE_LAST_PRIMITIVE) return static_cast<std::int64_t>(info.sizeUnits) * 4;
  return static_cast<std::int64_t>(record->_instanceSize >> 2) * 4;
}

// ---------------------------------------------------------------- recording

void LiveHeapProfilingSession::recordAllocation(const AllocationInfo& info, std::int64_t bytes, JNIEnv* env) {
  SessionLock hold(_session, HEAP_LOCK, env);
  recordAllocationLocked(info, bytes);
}

void LiveHeapProfilingSession::recordAllocationLocked(const AllocationInfo& info, std::int64_t bytes) {
  // With 70,000 frees waiting and no new ones arriving, five allocations take 1,024 each and leave
  // 64,880, which is below the backlog of 65,536; the sixth takes none.
  if (freedTagQueue().pendingCount() > kRecorderDrainBacklog) drainFreesLocked(kRecorderDrainLimit);
  ClassData* record = info.classData;
  AllocationRecord* set0 = recordOf(record, SET_RECORDED_LIVE);
  if (set0 != nullptr) {
    ++set0->count;
    set0->bytes += bytes;
  }
  const std::int32_t mode = _session->getAllocTreeRecordingType();
  // In the on-request mode the node is kept in the tag alone, and the trees are built from the
  // tags later.
  if (mode != ALLOC_TREES_ON_REQUEST && info.node != nullptr) {
    const std::int64_t size = treeSize(info, record);
    addPathToTree(_cumulativeLiveTree, info.node, size, true);
    // In this mode a record has its own tree in addition to the common one, so each allocation is
    // entered twice.
    if (mode == ALLOC_TREES_PER_RECORD && set0 != nullptr) addPathToTree(set0->tree, info.node, size, true);
  }
  gTelemetryAllocations.fetch_add(1, std::memory_order_relaxed);
  if (isArrayRecord(record)) {
    gTelemetryLiveArrays.fetch_add(1, std::memory_order_relaxed);
  } else {
    gTelemetryLiveObjects.fetch_add(1, std::memory_order_relaxed);
  }
}

// The counterpart of recordAllocationLocked: the object's path leaves the live trees and enters
// the collected ones with the same size, then the counts follow. The tree mode must be the one in
// force at the allocation for the two to balance.
void LiveHeapProfilingSession::recordFreeLocked(const AllocationInfo& info, ClassData* record) {
  const std::int64_t size = treeSize(info, record);
  AllocationRecord* live = recordOf(record, SET_RECORDED_LIVE);
  AllocationRecord* collected = recordOf(record, SET_GARBAGE_COLLECTED);
  const std::int32_t mode = _session->getAllocTreeRecordingType();
  if (mode != ALLOC_TREES_ON_REQUEST && info.node != nullptr) {
    addPathToTree(_cumulativeLiveTree, info.node, size, false);
    addPathToTree(_cumulativeCollectedTree, info.node, size, true);
    if (mode == ALLOC_TREES_PER_RECORD) {
      addPathToTree(live->tree, info.node, size, false);
      addPathToTree(collected->tree, info.node, size, true);
    }
  }
  ++collected->count;
  collected->bytes += size;
  live->subtract(size);
}

// Takes back an allocation whose tag could not be set. No free will ever arrive for such an
// object, so it would otherwise count as live for good. It does not enter the collected set, as it
// was not collected.
void LiveHeapProfilingSession::undoAllocation(const AllocationInfo& info, std::int64_t bytes, std::uint64_t tag,
                                              JNIEnv* env) {
  SessionLock hold(_session, HEAP_LOCK, env);
  ClassData* record = info.classData;
  // Here the exact bytes are taken off, as recordAllocationLocked added them; the trees below use
  // the rounded size.
  if (AllocationRecord* set0 = recordOf(record, SET_RECORDED_LIVE)) set0->subtract(bytes);
  const std::int32_t mode = _session->getAllocTreeRecordingType();
  if (mode != ALLOC_TREES_ON_REQUEST && info.node != nullptr) {
    const std::int64_t size = treeSize(info, record);
    addPathToTree(_cumulativeLiveTree, info.node, size, false);
    if (mode == ALLOC_TREES_PER_RECORD) {
      if (AllocationRecord* set0 = recordOf(record, SET_RECORDED_LIVE)) addPathToTree(set0->tree, info.node, size, false);
    }
  }
  gTelemetryAllocations.fetch_sub(1, std::memory_order_relaxed);
  (isArrayRecord(record) ? gTelemetryLiveArrays : gTelemetryLiveObjects).fetch_sub(1, std::memory_order_relaxed);
  AllocationInfo released;
  std::uint32_t classId = 0;
  std::uint32_t generation = 0;
  // Called for its effect alone: decoding with true releases the slot, and the decoded values are
  // not used.
  decodeAllocationTag(tag, true, &released, &classId, &generation);
}

// HEAP_LOCK must be held, because takeFreedTag changes sets and trees for each tag it is given.
std::uint64_t LiveHeapProfilingSession::drainFreesLocked(std::uint64_t limit) {
  return freedTagQueue().drain(&takeFreedTag, this, limit);
}

void LiveHeapProfilingSession::settleFrees(JNIEnv* env) {
  // Looks at the queue before taking the lock, so that a request with nothing to settle does not
  // hold up the recorders. A free queued just after this test waits for the next drain.
  if (!freedTagQueue().hasPending()) return;
  SessionLock hold(_session, HEAP_LOCK, env);
  drainFreesLocked(kDrainAll);
}

void handleObjectFree(std::uint64_t tag) {
  // Only queued: the slot is read, released and counted where the queue is
  // drained (the sampler's tick, requests, recorders that fall behind).
  if (isAllocationTag(tag)) freedTagQueue().push(tag);
}

// Returns null when CPU profiling is disabled; allocations are then recorded without a thread's
// call tree node. The cast requires gSession to be a live session.
LiveThreadManager* getAllocatingThreadRecord() {
  auto* session = static_cast<LiveProfilingSession*>(gSession);
  if (session->_settings != nullptr && session->_settings->disableCPUProfiling) return nullptr;
  return getCurrentThreadRecord();
}

// The common end of the allocation sources. A size of 0 stands for unknown and is measured here; a
// null thread is allowed and gives a null node.
void recordNewObject(JNIEnv* env, jobject object, std::int64_t size, int typeCode, ClassData* record,
                     LiveThreadManager* thread) {
  if (!gRecording.alloc.load(std::memory_order_relaxed)) return;
  LiveHeapProfilingSession* part = gLiveHeapSession.load(std::memory_order_acquire);
  jvmtiEnv* ti = jvmti();
  if (part == nullptr || ti == nullptr || object == nullptr) return;
  if (thread != nullptr && thread->_excluded.load(std::memory_order_relaxed)) return;
  CallStackTree* node = thread != nullptr ? __atomic_load_n(&thread->_currentNode, __ATOMIC_ACQUIRE) : nullptr;
  // Instances of one class share one size, so it is measured for the first object and kept in the
  // class record; later objects save the JVMTI call. If measuring fails, 0 stays there and the
  // next object tries again.
  if (typeCode == ARRAY_TYPE_NONE && record != nullptr) {
    size = record->_instanceSize;
    if (size == 0) {
      jlong measured = 0;
      if (ti->GetObjectSize(object, &measured) == JVMTI_ERROR_NONE) {
        size = measured;
        record->_instanceSize = static_cast<std::uint32_t>(measured);
      }
    }
  } else if (size == 0) {
    // Arrays of one class differ in length, so the size is measured for each array that arrives
    // without one.
    jlong measured = 0;
    if (ti->GetObjectSize(object, &measured) == JVMTI_ERROR_NONE) size = measured;
  }
  const bool timed = gChronoHeap.load(std::memory_order_relaxed);
  AllocationInfo info;
  std::uint64_t tag = 0;
  {
    // One hold of HEAP_LOCK makes the tag and counts the object; SetTag
    // runs outside it.
    SessionLock hold(part->session(), HEAP_LOCK, env);
    // Milliseconds in 32 bits: 5,432,100 microseconds give 5432. The value wraps after about 49
    // days. Without timing the field is 0.
    const std::uint32_t time = timed ? static_cast<std::uint32_t>(currentTimeMicros() / 1000) : 0;
    tag = encodeAllocationTagLocked(&info, sizeUnitsOf(size), typeCode, record, node, timed, time);
    // A tag of 0 means that none could be made; the object is then neither counted nor tagged.
    if (tag != 0) part->recordAllocationLocked(info, size);
  }
  // The object is counted before it carries the tag, so its free cannot be queued before the
  // allocation is in the sets. If the JVM refuses the tag, the count is taken back.
  if (tag != 0 && ti->SetTag(object, static_cast<jlong>(tag)) != JVMTI_ERROR_NONE) part->undoAllocation(info, size, tag, env);
}

void registerAllocation(JNIEnv* env, jobject object, jclass clazz) {
  if (!gRecording.alloc.load(std::memory_order_relaxed)) return;
  LiveThreadManager* thread = getAllocatingThreadRecord();
  // Tested here as well as in recordNewObject, to save the class lookup for excluded threads.
  if (thread != nullptr && thread->_excluded.load(std::memory_order_relaxed)) return;
  ClassData* record = classRecordOf(clazz, env);
  int code = ARRAY_TYPE_NONE;
  if (record != nullptr) {
    code = record->_arrayTypeCode;
    // The record's type code may lie outside the array range; the class name then decides whether
    // this is an array.
    if (code < ARRAY_TYPE_OBJECT || code > ARRAY_TYPE_LAST_PRIMITIVE) code = getArrayTypeCode(record->_name);
  }
  recordNewObject(env, object, 0, code, record, thread);
}

ClassData* classRecordOf(jclass clazz, JNIEnv* env) {
  // A class seen before is found by its tag alone; a new one is registered.
  jlong tag = 0;
  jvmtiEnv* ti = jvmti();
  if (ti != nullptr && clazz != nullptr && ti->GetTag(clazz, &tag) == JVMTI_ERROR_NONE && tag != 0) {
    // A tag that belongs to no known class record falls through to the registration below.
    if (ClassData* known = findClassDataByTag(static_cast<std::uint64_t>(tag))) return known;
  }
  return getClassData(clazz, env, false, true, nullptr);
}

void handleVMObjectAlloc(JNIEnv* env, jobject object, jclass clazz, jlong size) {
  // Both flags are tested before any JVMTI call, since this runs for allocations while recording
  // may be off.
  if (!gArrayAllocRecording.load(std::memory_order_relaxed) || !gRecording.alloc.load(std::memory_order_relaxed)) return;
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr || object == nullptr) return;
  jlong tag = 0;
  // Already tagged: another source recorded it.
  if (ti->GetTag(object, &tag) != JVMTI_ERROR_NONE || tag != 0) return;
  ClassData* record = classRecordOf(clazz, env);
  if (record == nullptr) return;
  const int code = record->_arrayTypeCode;
  // Only arrays are taken from this source; a plain object is left alone even though it has no tag
  // yet.
  if (code < ARRAY_TYPE_OBJECT || code > ARRAY_TYPE_LAST_PRIMITIVE) return;
  LiveThreadManager* thread = getAllocatingThreadRecord();
  if (thread != nullptr && thread->_excluded.load(std::memory_order_relaxed)) return;
  recordNewObject(env, object, size, code, record, thread);
}

// Drops the recorded data so that recording starts from nothing. The collected trees go first,
// then the sets, and last the live tree together with the change of generation.
void LiveHeapProfilingSession::resetAllocationRecording(JNIEnv* env) {
  if (jvmti() == nullptr) return;
  resetGarbageCollectedTrees();
  {
    // The first drain, in resetGarbageCollectedTrees, ran under a hold that has ended, so frees
    // queued since then are taken here before the sets are cleared.
    SessionLock hold(_session, kClassesAndHeap, env);
    // Frees on their way belong to the data that goes now.
    drainFreesLocked(kDrainAll);
    clearSetTrees(SET_GARBAGE_COLLECTED);
    clearSetTrees(SET_RECORDED_LIVE);
  }
  {
    // Objects still alive keep their old tags. The new generation lets countsForRecording tell
    // them from later ones, so that their frees are not taken off sets that no longer contain
    // them. Clearing the tree and changing the generation share one hold, so no allocation is
    // recorded between the two.
    SessionLock hold(_session, HEAP_LOCK, env);
    CSTClearVisitor clear(true);
    accept(_cumulativeLiveTree, clear);
    startResetGenerationLocked();
  }
  // The live counters describe the data just dropped. The running totals of allocations and frees
  // are not touched here.
  gTelemetryLiveArrays.store(0, std::memory_order_relaxed);
  gTelemetryLiveObjects.store(0, std::memory_order_relaxed);
}

// Switches allocation recording on or off; asking for the present state does nothing. When
// switching on, the reset, the events, the thread stacks and the Java side come first and the flag
// last, so that the recorders that test it start once the rest is in place.
void setAllocationRecording(LiveHeapProfilingSession* part, bool on, bool reset, JNIEnv* env) {
  if (on == gRecording.alloc.load()) return;
  CpuProfilingSession* cpu = gSession->_cpuSession;
  if (on) {
    gRecording.allocStarted.store(true);
    gRecording.allocEver.store(true);
    gHadData[kHadAllocationData].store(true);
    if (gRecording.cpu.load() && cpu != nullptr) {
      // The CPU part's field is changed under its own locks, not under HEAP_LOCK.
      SessionLock hold(gSession, THREAD_LOCK | DEAD_THREADS_LOCK, env);
      cpu->_allocRecordingWithCpu = true;
    }
    // Runs while the flag is still off, so new allocations do not mix with the data being cleared.
    if (reset && part != nullptr) part->resetAllocationRecording(env);
  }
  jvmtiEnv* ti = jvmti();
  if (ti != nullptr && !gIbmVm && !gAgentOptions.disableVmAllocEvents) {
    // The null thread switches the event for the whole JVM.
    ti->SetEventNotificationMode(on ? JVMTI_ENABLE : JVMTI_DISABLE, JVMTI_EVENT_VM_OBJECT_ALLOC, nullptr);
  }
  bool treesBefore = false;
  auto tellJava = [&](bool state) {
    // Without a JNI environment the Java side is not told, and the native switch still takes
    // place.
    if (env == nullptr) return;
    const bool dynamic = gSession->getCpuMode() == CPU_MODE_DYNAMIC_INSTRUMENTATION;
    env->CallStaticBooleanMethod(agentClassSession, setAllocRecordingMethod, static_cast<jboolean>(state),
                                 static_cast<jboolean>(dynamic));
    // A pending exception would make the JNI calls that follow illegal.
    clearJavaException(env);
  };
  if (env != nullptr) {
    resolveSessionJavaIds(env);
    // Read before the Java side hears of the change, because resetThreadStacks needs the state
    // from before it. It stays false without an environment.
    treesBefore = env->CallStaticBooleanMethod(agentClassSession, isCallTreeRecordingMethod) != JNI_FALSE;
    clearJavaException(env);
  }
  // The order is mirrored: when stopping, Java is told before the thread stacks are reset, when
  // starting, after it.
  if (!on) tellJava(false);
  if (cpu != nullptr) resetThreadStacks(cpu, on, treesBefore, env);
  if (on) tellJava(true);
  gRecording.alloc.store(on);
  gUpwardCalls.samplerAllocRecording(on);
}

// ---------------------------------------------------------------- slots

void LiveHeapProfilingSession::resetViewTrees() {
  // Rebuilds the view trees from the cumulative ones. In the on-request mode those are not
  // maintained, and there is nothing to merge.
  if (!treesRecorded(_session)) return;
  recycleTree(_combinedTree);
  CSTClearVisitor clear(true);
  accept(_liveTree, clear);
  accept(_garbageCollectedTree, clear);
  // Taken for the merge, since recorders change the cumulative trees at any time; it also keeps
  // the live and the collected view at the same moment.
  SessionLock hold(_session, HEAP_LOCK, nullptr);
  armMerge(0, nullptr, nullptr).mergeInto(_cumulativeLiveTree, _liveTree);
  armMerge(0, nullptr, nullptr).mergeInto(_cumulativeCollectedTree, _garbageCollectedTree);
}

// Replaces the collected trees by empty ones. The nodes go back to the pool, which the recorders
// share, so the locks are held throughout.
void LiveHeapProfilingSession::resetGarbageCollectedTrees() {
  if (!treesRecorded(_session)) return;
  SessionLock hold(_session, kClassesAndHeap, nullptr);
  // The frees on their way go into the tree that is dropped.
  drainFreesLocked(kDrainAll);
  CallStackTree* old = _cumulativeCollectedTree;
  _cumulativeCollectedTree = _pool.newNode();
  old->recycle(&_pool);
  if (_session->getAllocTreeRecordingType() != ALLOC_TREES_PER_RECORD) return;
  // The new root is in place before the old tree is recycled, so the record does not point at
  // nodes given back to the pool. Its count and bytes stay as they are.
  auto renew = [this](AllocationRecord* r) {
    CallStackTree* tree = r->tree;
    r->tree = _pool.newNode();
    tree->recycle(&_pool);
  };
  // Array sets are found by type code; the records of classes follow in the loop below, for which
  // CLASS_LOCK is held.
  for (int code = ARRAY_TYPE_OBJECT; code <= ARRAY_TYPE_LAST_PRIMITIVE; ++code) {
    renew(_allocationSets[SET_GARBAGE_COLLECTED][code]);
  }
  for (ClassData* c : _session->_classSession->classes()) {
    if (AllocationRecord* r = classRecord(c, SET_GARBAGE_COLLECTED)) renew(r);
  }
}

// Counts the whole heap, including objects allocated before recording began. Classes are tagged
// first, because the callback identifies an object's class by its tag and skips untagged classes.
void LiveHeapProfilingSession::countAllObjects(JNIEnv* env) {
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr) return;
  tagLoadedClasses(_session, env);
  // The iteration creates class records from the part's pool, which the
  // recorders share: HEAP_LOCK is held over it.
  SessionLock hold(_session, kClassesAndHeap, env);
  clearSetTrees(SET_ALL_OBJECTS);
  CountObjectsState state{this};
  reportIterationError(ti->IterateOverHeap(JVMTI_HEAP_OBJECT_EITHER, &countObjectCallback, &state));
}

// Adds one object to the live tree and returns the node there that matches its allocation node, or
// null if the object has no recorded node or the selection rejects it. The caller holds HEAP_LOCK
// and must reset _lastLiveNode whenever the live tree may have changed.
CallStackTree* LiveHeapProfilingSession::addToLiveObjectTree(CallStackTree* node, ClassData* record,
                                                             const ClassSelection* selection, std::uint32_t units) {
  if (isUnrecordedNode(node)) return nullptr;
  if (selection != nullptr && !selection->matches(record, record != nullptr ? record->_arrayTypeCode : 0)) {
    return nullptr;
  }
  // Objects of one allocation node come in runs: the path of the last node
  // is kept, so that a run adds to its nodes without a walk.
  if (node != _lastLiveNode) {
    const std::vector<CallStackTree*>& path = collectRootPath(node);
    _lastLivePath.clear();
    CallStackTree* target = _liveTree;
    // The path runs from the node upwards, so it is walked backwards to build the branch from the
    // top down.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      target = target->findOrAddChild((*it)->method, (*it)->line, &_pool);
      _lastLivePath.push_back(target);
    }
    _lastLiveNode = node;
  }
  // An object of 6 units adds 24 bytes and a count of 1 to each node on its path, so a node holds
  // the total of everything allocated below it.
  const std::int64_t bytes = static_cast<std::int64_t>(units) * 4;
  for (CallStackTree* n : _lastLivePath) {
    n->time.add(bytes);
    n->count.add(1);
  }
  return _lastLivePath.empty() ? nullptr : _lastLivePath.back();
}

// Builds the live tree from the tagged objects and, for a file number other than 0, writes a
// record of each object added. If the file cannot be opened the tree is still built, and
// scanLiveObjectRecords reads the heap instead.
void LiveHeapProfilingSession::collectLiveObjects(std::int32_t fileNumber, const ClassSelection& selection) {
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr) return;
  SessionLock hold(_session, HEAP_LOCK, nullptr);
  std::FILE* file = fileNumber != 0 ? openAllocTempFile(fileNumber) : nullptr;
  std::unique_ptr<FileDataWriter> writer(file != nullptr ? new FileDataWriter(nullptr, nullptr, file) : nullptr);
  LiveObjectScanState state{this, &selection, writer.get(), false};
  // The path kept from an earlier run may point to nodes that have been cleared since. It is
  // forgotten again after the iteration for the same reason.
  _lastLiveNode = nullptr;
  reportIterationError(ti->IterateOverHeap(JVMTI_HEAP_OBJECT_TAGGED, &LiveObjectScan::liveObjectCallback, &state));
  _lastLiveNode = nullptr;
  if (writer) {
    writer->writeByte(0);
    writer->flush();
    // Incomplete records must not be read back. With the files closed, a later scan finds none and
    // iterates over the heap.
    if (writer->isFailed()) closeAllocTempFiles();
  }
}

// Does for a tagged object what the file loop in scanLiveObjectRecords does for a record. It has
// the object's exact size, where the file has units of 4 bytes.
jvmtiIterationControl JNICALL scanObjectCallback(jlong, jlong size, jlong* tagPtr, void* data) {
  auto& s = *static_cast<ScanObjectsState*>(data);
  AllocationInfo info;
  std::uint32_t classId = 0;
  std::uint32_t generation = 0;
  if (!decodeAllocationTag(static_cast<std::uint64_t>(*tagPtr), false, &info, &classId, &generation) ||
      !countsForRecording(generation) || info.node == nullptr) {
    return JVMTI_ITERATION_CONTINUE;
  }
  ClassData* record = classOfId(classId);
  const int code = record != nullptr ? static_cast<int>(record->_arrayTypeCode) : static_cast<int>(ARRAY_TYPE_NONE);
  ClassData* reported = isPrimitiveArrayCode(code) ? nullptr : record;
  if (!s.selection->matches(reported, code)) return JVMTI_ITERATION_CONTINUE;
  s.part->countSelectedAllocation(info.node, reported, code, size, s.viewRoot, *s.counters, *s.selected, s.excluded,
                                  s.inclusive);
  return JVMTI_ITERATION_CONTINUE;
}

// Feeds the selected live objects to countSelectedAllocation, from the file of an earlier
// collectLiveObjects if there is one, otherwise from the heap. The file shows the objects as they
// were when the tree was built; the heap shows them as they are now.
void LiveHeapProfilingSession::scanLiveObjectRecords(std::int32_t fileNumber, ClassCountTable& counters,
                                                     const IntHashSet& selected, const IntHashSet* excluded,
                                                     const ClassSelection& selection, bool inclusive) {
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr) return;
  SessionLock hold(_session, HEAP_LOCK, nullptr);
  if (fileNumber > 0 && fileNumber < 3 && _allocTempFiles[fileNumber] != nullptr) {
    if (std::FILE* file = rewindAllocTempFile(fileNumber)) {
      FileDataReader in(file);
      for (;;) {
        if (in.readByte() == 0 || in.isFailed()) break;
        // The file holds raw addresses of tree nodes and class records. They mean something only
        // in this process and as long as those nodes exist, so a file must not outlive the live
        // tree it was written with.
        auto* node = reinterpret_cast<CallStackTree*>(static_cast<std::uintptr_t>(in.readRawLong()));
        auto* record = reinterpret_cast<ClassData*>(static_cast<std::uintptr_t>(in.readRawLong()));
        const int code = in.readShort() & 0xFFFF;
        const auto units = static_cast<std::uint32_t>(in.readInt());
        // A record cut off in the middle is dropped; those read before it remain counted.
        if (in.isFailed()) break;
        if (node == nullptr || !selection.matches(record, code)) continue;
        countSelectedAllocation(node, record, code, static_cast<std::int64_t>(units) * 4, _liveTree, counters,
                                selected, excluded, inclusive);
      }
      // Once a file was opened its result stands, since reading the heap as well would count
      // objects twice.
      return;
    }
  }
  ScanObjectsState state{this, &counters, &selected, excluded, &selection, inclusive, _liveTree};
  reportIterationError(ti->IterateOverHeap(JVMTI_HEAP_OBJECT_TAGGED, &scanObjectCallback, &state));
}

// The first byte tells whether a list follows. In the on-request mode one object gives 1, then 1
// with its fields, then 0, and no objects give 1 and 0; in the other modes a single 0 is written.
void LiveHeapProfilingSession::writeLiveObjectRecords(DataWriter* writer) {
  jvmtiEnv* ti = jvmti();
  if (_session->getAllocTreeRecordingType() == ALLOC_TREES_ON_REQUEST && ti != nullptr && heapdump() != nullptr) {
    writer->writeByte(1);
    SessionLock hold(_session, HEAP_LOCK, writer->getEnv());
    // No selection, and nodes translated to the heap dump's, so the live tree is not touched.
    LiveObjectScanState state{this, nullptr, writer, true};
    reportIterationError(ti->IterateOverHeap(JVMTI_HEAP_OBJECT_TAGGED, &LiveObjectScan::liveObjectCallback, &state));
  }
  writer->writeByte(0);
}

// Returns null when there is no heap dump.
CallStackTree* heapDumpAllocationNode(JNIEnv* env, const CallStackTree* node, bool lock) {
  Heapdump* dump = gSession->_heapdump;
  return dump != nullptr ? dump->getAllocationNode(env, node, lock) : nullptr;
}

void remapTaggedAllocations(JNIEnv* env) {
  LiveHeapProfilingSession* part = gLiveHeapSession.load(std::memory_order_acquire);
  // Without any allocation ever tagged there is nothing to move (an
  // allocation tagged meanwhile belongs to a live thread).
  if (part != nullptr && anyAllocationTagged()) part->remapTaggedObjects(env);
}

void LiveHeapProfilingSession::remapTaggedObjects(JNIEnv* env) {
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr || heapdump() == nullptr) return;
  // Recorders make tags and drains read them under this lock, so neither meets a node that is just
  // being moved.
  SessionLock hold(_session, HEAP_LOCK, env);
  reportIterationError(ti->IterateOverHeap(JVMTI_HEAP_OBJECT_TAGGED, &remapTagCallback, heapdump()));
}

// Takes no lock of its own. The visitor runs inside a heap iteration and must not call JNI.
void LiveHeapProfilingSession::forEachTag(void (*visit)(std::uint64_t*, void*), void* context) {
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr) return;
  SweepState state{visit, context};
  reportIterationError(ti->IterateOverHeap(JVMTI_HEAP_OBJECT_TAGGED, &sweepCallback, &state));
}

// ---------------------------------------------------------------- "mda" files

std::FILE* LiveHeapProfilingSession::openAllocTempFile(std::int32_t n) {
  // The valid numbers are 1 and 2; collectLiveObjects uses 0 for no file.
  if (n < 1 || n > 2) return nullptr;
  // Name and stream are kept between requests, so a later collection reuses the same file.
  if (_allocTempFileNames[n].empty()) {
    _allocTempFileNames[n] = createTempFile("mda", getTempDir(), true);
    if (_allocTempFileNames[n].empty()) {
      MessageUtil::printMessage(
          "Could not get alloc temp file name. Please check your TMP and TMPDIR environment variables.");
      return nullptr;
    }
  }
  if (_allocTempFiles[n] == nullptr) {
    // Opened for writing and reading, because the records are read back through the same stream.
    _allocTempFiles[n] = std::fopen(_allocTempFileNames[n].c_str(), "w+b");
    if (_allocTempFiles[n] == nullptr) {
      MessageUtil::printMessage(
          "Could not open alloc temp file. Please check your TMP and TMPDIR environment variables.");
      return nullptr;
    }
  }
  // Records of an earlier, longer collection would otherwise remain behind the new ones.
  if (!platform::emptyStream(_allocTempFiles[n])) {
    MessageUtil::printMessage("Could not seek tmp file");
    return nullptr;
  }
  return _allocTempFiles[n];
}

std::FILE* LiveHeapProfilingSession::rewindAllocTempFile(std::int32_t n) {
  if (n < 1 || n > 2 || _allocTempFiles[n] == nullptr) return nullptr;
  // The seek is also what the C library requires between writing to a stream and reading from it.
  if (!platform::seekStream(_allocTempFiles[n], 0)) {
    MessageUtil::printMessage("Could not seek tmp file");
    return nullptr;
  }
  return _allocTempFiles[n];
}

void LiveHeapProfilingSession::closeAllocTempFiles() {
  for (int n = 1; n < 3; ++n) {
    if (_allocTempFiles[n] != nullptr && !_allocTempFileNames[n].empty()) {
      std::fclose(_allocTempFiles[n]);
      platform::removeFile(_allocTempFileNames[n].c_str());
      _allocTempFiles[n] = nullptr;
      // With the name cleared, the next openAllocTempFile creates a new file instead of reopening
      // the removed one.
      _allocTempFileNames[n].clear();
    }
  }
}

// ---------------------------------------------------------------- mark heap

void markHeap(JNIEnv* env) {
  // Tags the objects that have no tag yet and starts a new generation, so that later allocations
  // can be told from what is on the heap now.
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr) return;
  ProfilingSession* session = gSession;
  session->lock(CLASS_LOCK | THREAD_LOCK, env);
  // Class objects lie on the heap too. They get their class tags first, so that the iteration over
  // untagged objects does not number them like ordinary ones.
  tagLoadedClasses(session, env);
  // Taken after the class and thread locks, and held until the generation has changed, so no
  // allocation is tagged between the iteration and the new generation.
  session->lock(HEAP_LOCK, env);
  reportIterationError(ti->IterateOverHeap(JVMTI_HEAP_OBJECT_UNTAGGED, &tagUntaggedObject, nullptr));
  startTagGeneration(session, env, 1);
  session->unlock(CLASS_LOCK | HEAP_LOCK | THREAD_LOCK, env);
}

} // namespace mervolant
