#pragma once

// The heap part of a session: the per-class allocation counters of three
// sets (0 recorded objects alive, 1 recorded objects garbage collected, 2
// all objects of the heap), the allocation call trees of recorded objects
// and what the allocation views keep between requests. This class serves a
// session read from a snapshot; LiveHeapProfilingSession fills the counters
// and trees in the profiled VM and overrides the virtual operations.
//
// Locks. The recorder changes counters and record trees under HEAP_LOCK;
// the class list is read under CLASS_LOCK: requests that read both take
// CLASS_LOCK | HEAP_LOCK, so no reply carries a torn count and byte pair.
// The view trees (_liveTree, _garbageCollectedTree and everything built
// from them) belong to the communication thread.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <jni.h>

#include "core/LockMask.h"
#include "core/ProfilingSession.h"
#include "core/SessionLock.h"
#include "cpu/CSTHotspotVisitor.h"
#include "cpu/CSTMergeVisitor.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/Hotspot.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/IntHashSet.h"
#include "runtime/LongHashtable.h"
#include "runtime/OpenHashMap.h"

namespace mervolant {

class AllocationRecord;
class CallStackTree;
class ClassData;
class ClassSelection;
class DataReader;
class DataWriter;
class FilterList;
class NodeSelection;
class ViewFilterProvider;

// The sets.
enum AllocationSetIndex : int {
  SET_RECORDED_LIVE = 0,
  SET_GARBAGE_COLLECTED = 1,
  SET_ALL_OBJECTS = 2,
};
constexpr int kAllocationSets = 3;
constexpr int kTypeCodeSlots = 12;

// The tree modes (AllocTreeRecordingType): 1 trees on request from the live
// tagged objects, 2 cumulative trees of live and collected recorded objects,
// 3 in addition one tree per record. Values other than 1 and 3 act as 2.
enum AllocTreeRecordingType : std::int32_t {
  ALLOC_TREES_ON_REQUEST = 1,
  ALLOC_TREES_CUMULATIVE = 2,
  ALLOC_TREES_PER_RECORD = 3,
};

// Which objects an allocation view shows (AllocationTreeKind).
enum AllocationTreeKind : std::int32_t {
  TREE_KIND_LIVE = 1,
  TREE_KIND_COLLECTED = 2,
  TREE_KIND_BOTH = 3,
};

// Count and bytes of one class in a selection count.
struct ClassCount {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
};
using ClassCountTable = LongHashtable<ClassCount*>;

// One live-object record of the "mvr" file of a loaded snapshot (host
// order, 24 bytes).
struct LiveObjectRecord {
  CallStackTree* node;
  ClassData* classData;
  std::int16_t typeCode;
  std::uint16_t padding;
  std::uint32_t sizeUnits;
};
static_assert(sizeof(LiveObjectRecord) == 24, "the record file's layout");
constexpr int kLiveObjectRecordsPerBlock = 4000;

class HeapProfilingSession : public ProfilingSessionPart {
 public:
  explicit HeapProfilingSession(ProfilingSession* owner);
  ~HeapProfilingSession() override;

  // Slot 1: the view trees from the recorder's cumulative trees; the base
  // drops the combined tree.
  virtual void resetViewTrees();
  // Slot 2: a new garbage-collected tree; nothing in the base.
  virtual void resetGarbageCollectedTrees();
  // Slot 3: set 2 from every object of the heap; nothing in the base.
  virtual void countAllObjects(JNIEnv* env);
  // Slot 4: _liveTree (cleared by the caller) from the live objects.
  virtual void collectLiveObjects(std::int32_t fileNumber, const ClassSelection& selection);
  // Slot 5: counts per class the live objects under the selected view nodes.
  virtual void scanLiveObjectRecords(std::int32_t fileNumber, ClassCountTable& counters, const IntHashSet& selected,
                                     const IntHashSet* excluded, const ClassSelection& selection, bool inclusive);
  // Slot 6: the live-object records of a snapshot; the base writes byte 0.
  virtual void writeLiveObjectRecords(DataWriter* writer);
  // Brings the counters up to date with frees that are still on their way
  // (the live part); the caller holds no lock.
  virtual void settleFrees(JNIEnv* env);
  // The "mda" temporary file of a request (1 or 2), opened empty for
  // writing, or rewound for reading; null without one (the base has none).
  virtual std::FILE* openAllocTempFile(std::int32_t fileNumber);
  virtual std::FILE* rewindAllocTempFile(std::int32_t fileNumber);

  // Records and sets.
  static void clearRecordTree(AllocationRecord* record);
  void clearSetTrees(int set);       // the caller holds CLASS_LOCK | HEAP_LOCK
  void resetSetTransferState(int set);
  static void writeRecord(AllocationRecord& record, DataWriter& writer, bool differential, bool withTree);
  static void readRecord(AllocationRecord& record, DataReader& reader, std::int32_t version, CallStackTreePool* pool);
  void writeSet(DataWriter& writer, int set, bool differential, bool withTrees);
  void readSet(DataReader& reader, std::int32_t version, int set);
  // Under CLASS_LOCK: every sent value 0, so the next transfer sends every
  // non-empty record (a front end (re)connects).
  void resetTransferState(JNIEnv* env);

  AllocationRecord* typeRecord(int set, int typeCode) const { return _allocationSets[set][typeCode]; }
  // The class's record of a set, or null.
  static AllocationRecord* classRecord(const ClassData* record, int set);
  // The same, created when absent (the caller holds HEAP_LOCK).
  AllocationRecord* getClassRecord(ClassData* record, int set);
  // The record a recorded allocation of `record` counts into: the type
  // record for primitive arrays (type codes 4..11; the class record's code,
  // 2 without one), else the class's; null without a class record.
  AllocationRecord* recordOf(ClassData* record, int set);

  // Commands 3 and 4.
  void handleRecordedObjectsRequest(DataWriter* writer, DataReader* reader);
  void handleAllObjectsRequest(DataWriter* writer);
  // Commands 24, 25, 51 and 52.
  void handleAllocationTreeRequest(DataWriter* writer, DataReader* reader);
  void handleTransmittedSubTreeRequest(DataWriter* writer, DataReader* reader);
  void handleAllocationHotspotsRequest(DataWriter* writer, DataReader* reader);
  void handleHotspotBacktraceRequest(DataWriter* writer, DataReader* reader);
  // Command 112.
  void handleSelectionClassesRequest(DataWriter* writer, DataReader* reader);
  // Command 107: the quick info of a node of the current view tree.
  void handleQuickInfoRequest(DataWriter* writer, DataReader* reader);

  // The tree that the allocation views showed last (quick info, command 107).
  CallStackTree* currentViewTree() const { return _transmittedTree; }

  // Snapshot section 1 (after the magic). The writer runs in the agent with
  // the session's mask 15 held.
  void writeSnapshotSection(DataWriter* writer);
  void readSnapshotSection(DataReader* reader, std::int32_t version);
  void copyRecordsToTempFile(DataReader* reader, std::int32_t version);
  // Section 1 of a session without allocation data: empty sets, no
  // live-object records, two empty trees.
  static void writeEmptySnapshotSection(DataWriter& writer);

  std::int32_t recordCount() const { return _recordCount; }
  const std::string& recordFilePath() const { return _recordFilePath; }

  // The path of `node` (the node and its ancestors up to, not including,
  // the first one without a method; none for the unrecorded node), node
  // first, into the part's reused buffer.
  const std::vector<CallStackTree*>& collectRootPath(CallStackTree* node);
  // Adds (or with add false subtracts) one allocation of `bytes` along the
  // path of `node` to the tree of `root`, adding missing nodes.
  void addPathToTree(CallStackTree* root, CallStackTree* node, std::int64_t bytes, bool add);
  // Whether an allocation at `node` falls into the selection of view nodes
  // (nodes of the tree of viewRoot): its path is followed from viewRoot by
  // method and line.
  bool isAllocationSelected(CallStackTree* node, CallStackTree* viewRoot, const IntHashSet& selected,
                            const IntHashSet* excluded, bool inclusive);
  // Counts one object of `bytes` for its class (the built-in record of
  // primitive arrays) when its node is selected.
  void countSelectedAllocation(CallStackTree* node, ClassData* record, int typeCode, std::int64_t bytes,
                               CallStackTree* viewRoot, ClassCountTable& counters, const IntHashSet& selected,
                               const IntHashSet* excluded, bool inclusive);

  CallStackTree* liveTree() const { return _liveTree; }
  CallStackTree* garbageCollectedTree() const { return _garbageCollectedTree; }

 protected:
  // Answers a view request: pending frees are settled, then the answer is
  // built under CLASS_LOCK | HEAP_LOCK in memory and sent after the locks,
  // so that a slow front end holds up no allocating thread.
  template <class Answer>
  void answerLocked(DataWriter* writer, Answer answer) {
    JNIEnv* env = writer->getEnv();
    settleFrees(env);
    writeThroughMemory(writer, env, [&](DataWriter& memory) {
      SessionLock hold(_session, CLASS_LOCK | HEAP_LOCK, env);
      answer(&memory);
    });
  }
  void answerAllocationTreeRequest(DataWriter* writer, DataReader* reader);
  void answerTransmittedSubTreeRequest(DataWriter* writer, DataReader* reader);
  void answerAllocationHotspotsRequest(DataWriter* writer, DataReader* reader);
  void answerHotspotBacktraceRequest(DataWriter* writer, DataReader* reader);
  void answerSelectionClassesRequest(DataWriter* writer, DataReader* reader);
  void forgetHotspotSources();

  struct BuiltTree {
    CallStackTree* root = nullptr;
    bool independent = false;
    bool toBeFreed = false;
    std::int32_t mergedNodes = 0;
    bool recompute = false;
  };
  // The base tree of an allocation view, aggregated and pruned (7.108).
  BuiltTree buildAllocationTree(DataReader& reader);
  void writeHotspots(DataWriter& writer, bool recursionOnce, bool filteredIntoCaller, std::int32_t limit,
                     bool allExpanded, CallStackTree* root, std::int32_t mergedNodes, const FilterList& filters);
  void writeTypeRecordTrees(int typeCode, DataWriter& writer, std::int32_t kind);
  void writeClassRecordTrees(ClassData* record, DataWriter& writer, std::int32_t kind);
  // Sets up _mergeVisitor for one merge into a fresh root (time mode 1).
  CSTMergeVisitor& armMerge(std::int32_t aggregation, ViewFilterProvider* provider, NodeSelection* selection);
  // The class record of a raw id from a request, when it is one of the
  // class part's records (the caller holds CLASS_LOCK); null otherwise.
  ClassData* findClassById(std::uint64_t id) const;
  // Reads the records of the "mvr" file: `each(record)` for every record
  // whose node is set and whose class the selection accepts.
  template <class Each>
  void forEachRecordFileRecord(const ClassSelection& selection, Each each);
  void recycleTree(CallStackTree*& tree);
  void writeUnsentDescriptors(DataWriter* writer);

  AllocationRecord* _allocationSets[kAllocationSets][kTypeCodeSlots] = {};
  CallStackTreePool _pool;
  CallStackTree* _liveTree = nullptr;
  CallStackTree* _garbageCollectedTree = nullptr;
  CallStackTree* _combinedTree = nullptr;
  CallStackTree* _selectedClassesTree = nullptr;
  CallStackTree* _baseTree = nullptr;
  CallStackTree* _resultTree = nullptr;
  CallStackTree* _viewTree = nullptr;
  CallStackTree* _transmittedTree = nullptr;  // points into another tree
  CSTMergeVisitor _mergeVisitor;
  Hotspot* _freeHotspots = nullptr;
  HotspotMap _hotspots{11, 0.75f};
  CSTHotspotVisitor _hotspotVisitor;
  CallStackTree* _expansionTree = nullptr;
  std::FILE* _recordFile = nullptr;
  std::string _recordFilePath;
  std::int32_t _recordCount = 0;
  CallStackTree* _selectedNode = nullptr;  // points into another tree
  std::int32_t _aggregationLevel = 0;
  std::vector<CallStackTree*> _pathBuffer;
};

// The class part's record of a raw class-record id from a request (the
// record's address), or null when the id names none of its records; the id
// is compared, never followed. The caller holds CLASS_LOCK.
ClassData* findRegisteredClass(ProfilingSession* session, std::uint64_t id);
// The same for many ids at once: every key of the map gets its record (null
// when it names none) in one pass over the records.
using RegisteredClassMap = ulib::open_hash_map<std::uint64_t, ClassData*>;
void resolveRegisteredClasses(ProfilingSession* session, RegisteredClassMap& ids);

// The session's heap part forgets what it sent; nothing without one.
void resetHeapTransferState(ProfilingSession* session, JNIEnv* env);

// Whether a type code names a primitive array (4..11).
inline bool isPrimitiveArrayCode(int typeCode) { return typeCode >= 4 && typeCode <= 11; }

} // namespace mervolant
