#pragma once

// The heap-dump part: its allocation call tree, the one tree that every
// allocation node of a dump, of a snapshot's live-object records, of a
// class object and of a thread's creation stack belongs to. Nodes of thread
// call trees are mapped into it by their root path (method and line at
// every level), so that they stay valid after the thread trees are freed.
//
// The part also holds the last heap dump (its file, CRC and delivery state),
// delivers it (command 7, snapshots), keeps the "mvhs" file of static-field
// blocks that a dump fills, and answers the heap walker's allocation views
// of a dump's object sets (commands 13, 20, 21, 53, 78 and 110).
//
// Locks. One dump at a time: the dump mutex is taken before the session's
// locks and is held by everything that reads or replaces the dump file. The
// views run on the communication thread under HEAP_LOCK, because other
// threads add nodes to the allocation tree (getAllocationNode) under it.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <jni.h>

#include "core/LockMask.h"
#include "core/ProfilingSession.h"
#include "cpu/CSTHotspotVisitor.h"
#include "cpu/CSTMergeVisitor.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/Hotspot.h"

namespace mervolant {

class CallStackTree;
class DataReader;
class DataWriter;
class MethodDesc;
class NodeSelection;

// The dump options of command 7 and ControllerImpl.triggerHeapDump0, in the
// order in which the header of the dump file carries them.
struct HeapDumpOptions {
  bool o1 = false;
  bool o2 = false;
  bool o3 = false;
  bool o4 = false;
  bool o5 = false;
  bool o8 = false;
  bool o6 = false;
  bool primitiveData = false;
};

class Heapdump : public ProfilingSessionPart {
 public:
  explicit Heapdump(ProfilingSession* owner);
  ~Heapdump() override;

  // Takes a heap dump into a new "mhd" file: false when it was made, true
  // when it failed (after its console messages). A session read from a
  // snapshot takes none: this class answers true.
  virtual bool dumpHeap(const HeapDumpOptions& options, JNIEnv* env);

  // The counterpart of `node` in the allocation tree, created with every
  // missing level: the node itself when it lies in the tree already; the
  // root's child of the "unrecorded" pseudo-method for the unrecorded node;
  // the root's placeholder child (method 0, line 0) for null or a node
  // without a method. With `lock` HEAP_LOCK is taken (a caller holding
  // THREAD_LOCK keeps the order 4 then 2); otherwise the caller holds it.
  CallStackTree* getAllocationNode(JNIEnv* env, const CallStackTree* node, bool lock);
  // The root's child of the "unrecorded" pseudo-method with line 0, made
  // when absent (the caller holds HEAP_LOCK).
  CallStackTree* unrecordedChild();

  // Snapshot section 2 (after the magic): byte 1, then the tree stream of the
  // root with field mask 35, whose own opening byte 1 follows the first.
  void writeSnapshotSection(DataWriter* writer);
  // Reads section 2 of a snapshot of `version` into the allocation tree.
  void readSnapshotSection(DataReader* reader, std::int32_t version);

  // Command 7: takes a heap dump (or has the JVM write an HPROF file) when
  // asked and delivers the current one.
  void handleHeapDumpRequest(DataWriter* writer, DataReader* reader);
  // The views of the heap walker's object sets: 13 the allocation call tree,
  // 20 a sub-tree of it, 21 the allocation nodes of a selection in a view,
  // 53 the allocation hot spots, 78 a hot spot's backtrace, 110 the quick
  // info of a node of the last tree.
  void handleAllocationTreeRequest(DataWriter* writer, DataReader* reader);
  void handleSubTreeRequest(DataWriter* writer, DataReader* reader);
  void handleNodeSelectionRequest(DataWriter* writer, DataReader* reader);
  void handleAllocationHotspotsRequest(DataWriter* writer, DataReader* reader);
  void handleHotspotBacktraceRequest(DataWriter* writer, DataReader* reader);
  void handleQuickInfoRequest(DataWriter* writer, DataReader* reader);

  // The dump answer: the class part's instance sizes, then int 0 (no dump,
  // or failed), int 1 with the file's length, bytes and CRC-32 (the file is
  // deleted unless keep-temp-snapshots), or int 2 with its path.
  void writeHeapDumpResult(bool byPath, bool failed, DataWriter* writer);
  // Whether a dump is held that the front end has not received: snapshots
  // take it (command 32, snapshot files).
  bool hasUnsentDump();
  // The raw bytes of the unsent dump file; nothing when there is none.
  // Answers the number of bytes written.
  std::int64_t appendToSnapshot(DataWriter* writer);
  // The pending flag of the status reply, reported once.
  bool takePending() { return _pending.exchange(false); }

  // The "mvhs" file of static-field blocks (each dump starts it empty).
  // False (after a console message) when it cannot be used.
  bool openTempFile();
  void closeTempFile();
  // Appends n zero bytes and answers their offset; -1 on failure.
  std::int64_t appendTempBlock(std::int32_t n);
  bool writeTempBlock(std::int64_t offset, const void* bytes, std::int32_t n);
  bool readTempBlock(void* buffer, std::int32_t n, std::int64_t offset);
  unsigned char* blockBuffer() { return _blockBuffer; }
  static constexpr std::int32_t kBlockBufferSize = 8192;

  CallStackTree* allocationRoot() const { return _allocationRoot; }
  const std::string& dumpPath() const { return _dumpPath; }
  std::uint32_t dumpCrc() const { return _crc; }

  // The allocation-tree half of the views (the caller holds HEAP_LOCK).
  void addNodeValues(DataReader& reader);
  void collectTreeSelection(DataWriter& writer, DataReader& reader);
  void collectHotspotSelection(DataWriter& writer, DataReader& reader);

 protected:
  // Replaces the dump file by `path` (empty: none); the previous file is
  // deleted unless keep-temp-snapshots. The caller holds the dump mutex.
  void replaceDumpFile(const std::string& path);
  // The view computations (the caller holds HEAP_LOCK).
  void answerAllocationTree(DataWriter& writer, DataReader& reader);
  void answerAllocationHotspots(DataWriter& writer, DataReader& reader);
  void writeUnsentMethods(DataWriter& writer);
  void writeUnsentClasses(DataWriter& writer);
  // A merged copy of the allocation tree at `level` with the selection into
  // a fresh root; the node map, when given, records for every merged node
  // the allocation-tree nodes it was made from.
  CallStackTree* mergeAllocationTree(std::int32_t level, NodeSelection* selection,
                                     CSTMergeVisitor::NodeListMap* targetToSources);
  void recomputeHotspots(CallStackTree* tree, bool climb);
  void recycleRoot(CallStackTree*& root);
  template <class Answer>
  void answerLocked(DataWriter* writer, LockMask mask, Answer answer);
  std::int32_t readLevelAndSelection(DataReader& reader, NodeSelection& selection);

  CallStackTreePool _pool;
  CallStackTree* _allocationRoot;

  std::mutex _dumpMutex;
  std::atomic<bool> _pending{false};
  std::atomic<bool> _sent{true};
  bool _primitiveData = false;
  std::string _dumpPath;
  std::uint32_t _crc = 0;
  // The CRC is the one computed while the agent wrote the file (an HPROF
  // file has none).
  bool _crcOfFile = true;

  std::FILE* _blockFile = nullptr;
  std::string _blockFilePath;
  unsigned char _blockBuffer[kBlockBufferSize] = {};

  // Views.
  CallStackTree* _viewRoot;                 // the allocation root or _treeViewRoot
  CallStackTree* _treeViewRoot = nullptr;   // command 13's merged tree
  CallStackTree* _hotspotViewRoot = nullptr;  // command 53's merged tree
  CallStackTree* _hotspotTree = nullptr;    // the tree of the last hot spots
  std::int32_t _aggregationLevel = 0;
  HotspotMap _hotspots{11, 0.75f};
  Hotspot* _freeHotspots = nullptr;
  CSTHotspotVisitor _hotspotVisitor;
  CSTMergeVisitor _mergeVisitor;

 private:
  CallStackTree* childOfRoot(MethodDesc* method);

  // The path walk's buffer, reused.
  std::vector<const CallStackTree*> _path;
};

// The field mask of the allocation tree in snapshots: id, method, line.
constexpr std::int32_t kMaskAllocationTreeSection = 35;
// The mask it is read with: the method ids mapped at once.
constexpr std::int32_t kMaskAllocationTreeRead = 163;

// Set when any heap dump starts (also one that fails), never cleared:
// Agent.hasHeapDump and the snapshot header's had-data flag.
bool heapDumpTaken();
void setHeapDumpTaken();

} // namespace mervolant
