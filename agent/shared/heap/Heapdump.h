#pragma once

// The heap-dump part: its allocation call tree, the one tree that every
// allocation node of a dump, of a snapshot's live-object records, of a
// class object and of a thread's creation stack belongs to. Nodes of thread
// call trees are mapped into it by their root path (method and line at
// every level), so that they stay valid after the thread trees are freed.

#include <cstdint>
#include <vector>

#include <jni.h>

#include "core/ProfilingSession.h"
#include "cpu/CallStackTreePool.h"

namespace mervolant {

class CallStackTree;
class DataReader;
class DataWriter;
class MethodDesc;

class Heapdump : public ProfilingSessionPart {
 public:
  explicit Heapdump(ProfilingSession* owner);
  ~Heapdump() override;

  // The counterpart of `node` in the allocation tree, created with every
  // missing level: the node itself when it lies in the tree already; the
  // root's child of the "unrecorded" pseudo-method for the unrecorded node;
  // the root's placeholder child (method 0, line 0) for null or a node
  // without a method. With `lock` HEAP_LOCK is taken (a caller holding
  // THREAD_LOCK keeps the order 4 then 2); otherwise the caller holds it.
  CallStackTree* getAllocationNode(JNIEnv* env, const CallStackTree* node, bool lock);

  // Snapshot section 2 (after the magic): byte 1, then the tree stream of the
  // root with field mask 35, whose own opening byte 1 follows the first.
  void writeSnapshotSection(DataWriter* writer);
  // Reads section 2 of a snapshot of `version` into the allocation tree.
  void readSnapshotSection(DataReader* reader, std::int32_t version);

  CallStackTree* allocationRoot() const { return _allocationRoot; }

 protected:
  CallStackTreePool _pool;
  CallStackTree* _allocationRoot;

 private:
  CallStackTree* childOfRoot(MethodDesc* method);

  // The path walk's buffer, reused.
  std::vector<const CallStackTree*> _path;
};

// The field mask of the allocation tree in snapshots: id, method, line.
constexpr std::int32_t kMaskAllocationTreeSection = 35;
// The mask it is read with: the method ids mapped at once.
constexpr std::int32_t kMaskAllocationTreeRead = 163;

} // namespace mervolant
