#pragma once

// The heap part of the profiled VM: records allocations (tags, set 0 and,
// in tree modes 2 and 3, cumulative allocation trees), takes frees over from
// the free path, switches allocation recording and serves the virtual
// operations that need the live heap.
//
// The free path (ObjectFree, posted concurrently on the VM's service
// thread) takes no lock: it pushes the tag into the freed-tag queue. The
// sampler's tick, requests, resets and recorders that fall behind drain the
// queue under HEAP_LOCK, where the slot is released, the telemetry counters
// change and the object moves from set 0 to set 1 and between the trees.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <jni.h>
#include <jvmti.h>

#include "heap/AllocationTag.h"
#include "heap/HeapProfilingSession.h"

namespace mervolant {

class ClassData;
class Heapdump;
class LiveThreadManager;

class LiveHeapProfilingSession : public HeapProfilingSession, public TaggedObjectSweep {
 public:
  // Sets gLiveHeapSession and serves the generation sweep.
  explicit LiveHeapProfilingSession(ProfilingSession* owner);
  ~LiveHeapProfilingSession() override;

  void resetViewTrees() override;
  void resetGarbageCollectedTrees() override;
  void countAllObjects(JNIEnv* env) override;
  void collectLiveObjects(std::int32_t fileNumber, const ClassSelection& selection) override;
  void scanLiveObjectRecords(std::int32_t fileNumber, ClassCountTable& counters, const IntHashSet& selected,
                             const IntHashSet* excluded, const ClassSelection& selection, bool inclusive) override;
  void writeLiveObjectRecords(DataWriter* writer) override;
  void settleFrees(JNIEnv* env) override;
  std::FILE* openAllocTempFile(std::int32_t fileNumber) override;
  std::FILE* rewindAllocTempFile(std::int32_t fileNumber) override;

  // One recorded allocation (set 0, the trees, the telemetry counters).
  void recordAllocation(const AllocationInfo& info, std::int64_t bytes, JNIEnv* env);
  void recordAllocationLocked(const AllocationInfo& info, std::int64_t bytes);
  // Takes back an allocation whose tag could not be set (the object stays
  // unrecorded; its slot is released).
  void undoAllocation(const AllocationInfo& info, std::int64_t bytes, std::uint64_t tag, JNIEnv* env);
  // One recorded free of an object of `record` (the caller holds HEAP_LOCK).
  void recordFreeLocked(const AllocationInfo& info, ClassData* record);
  // Takes at most `limit` freed tags off the queue (the caller holds
  // HEAP_LOCK); answers how many.
  std::uint64_t drainFreesLocked(std::uint64_t limit);

  // Clears the recorded data and starts a new generation, so that frees of
  // older objects are no longer counted; takes its own locks.
  void resetAllocationRecording(JNIEnv* env);
  // Moves the node of every recorded allocation into the heap dump's
  // allocation tree, so that no slot points into a thread's call tree.
  void remapTaggedObjects(JNIEnv* env);
  // Closes and deletes the "mda" files.
  void closeAllocTempFiles();

  // TaggedObjectSweep: every tagged object of the heap (the caller holds
  // HEAP_LOCK).
  void forEachTag(void (*visit)(std::uint64_t* tag, void* context), void* context) override;

  CallStackTree* cumulativeLiveTree() const { return _cumulativeLiveTree; }
  CallStackTree* cumulativeCollectedTree() const { return _cumulativeCollectedTree; }

  // The tree size of an allocation: the instance size of plain objects, the
  // recorded size of arrays, 0 without a class record.
  static std::int64_t treeSize(const AllocationInfo& info, const ClassData* record);

 private:
  friend struct LiveObjectScan;
  Heapdump* heapdump() const;
  CallStackTree* addToLiveObjectTree(CallStackTree* node, ClassData* record, const ClassSelection* selection,
                                     std::uint32_t units);
  bool isUnrecordedNode(const CallStackTree* node) const;

  CallStackTree* _cumulativeCollectedTree;
  CallStackTree* _cumulativeLiveTree;
  // The live-object tree's path of the last allocation node seen (one scan).
  const CallStackTree* _lastLiveNode = nullptr;
  std::vector<CallStackTree*> _lastLivePath;
  // The "mda" files, by file number (0 unused).
  std::string _allocTempFileNames[3];
  std::FILE* _allocTempFiles[3] = {nullptr, nullptr, nullptr};
};

// The live heap part; null until start-up builds it.
extern std::atomic<LiveHeapProfilingSession*> gLiveHeapSession;

// The calling thread's record for an allocation: none while the settings
// disable CPU profiling or on a JVMTI error, the fallback record for a
// thread without one.
LiveThreadManager* getAllocatingThreadRecord();

// Records a new object (size 0: asked of the JVM); nothing while allocation
// recording is off, for an excluded thread, or when no tag can be made.
void recordNewObject(JNIEnv* env, jobject object, std::int64_t size, int typeCode, ClassData* record,
                     LiveThreadManager* thread);

// The class record of a class: by its tag without a lock when it has one,
// else registered through the class registry.
ClassData* classRecordOf(jclass clazz, JNIEnv* env);

// AllocationCallee.registerAllocation0 (object, class).
void registerAllocation(JNIEnv* env, jobject object, jclass clazz);

// The free path of the ObjectFree event: no lock, never waits.
void handleObjectFree(std::uint64_t tag);
// The VMObjectAlloc event: arrays that the VM created itself.
void handleVMObjectAlloc(JNIEnv* env, jobject object, jclass clazz, jlong size);

// Allocation recording on or off (command 49, the Java controller, the
// recordings of a session start): the change flags, the CPU part's mark, the
// VMObjectAlloc event, the Java half, the threads' stacks and the sampler;
// with `reset` the recorded data goes first. Nothing when the state is the
// same.
void setAllocationRecording(LiveHeapProfilingSession* part, bool on, bool reset, JNIEnv* env);

// The upward calls of the lower folders: the heap dump's allocation node of
// a call-tree node, and the remapping of every recorded allocation's node.
CallStackTree* heapDumpAllocationNode(JNIEnv* env, const CallStackTree* node, bool lock);
void remapTaggedAllocations(JNIEnv* env);

// Marks the heap: every untagged object gets a sequential tag and a new
// generation starts (command 117, ControllerImpl.markHeap0).
void markHeap(JNIEnv* env);

} // namespace mervolant
