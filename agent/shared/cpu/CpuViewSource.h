#pragma once
// What the CPU view-tree builder takes from the CPU profiling session: its
// thread records, pool and merge visitor, the ended threads kept in the
// dead-threads file, the selected node, and the session's own tree visitors.
// The CPU profiling session implements it.
#include <cstdint>
#include <vector>

#include "cpu/Annotations.h"

namespace mervolant {

class CallStackTree;
class CallStackTreePool;
class CSTMergeVisitor;
class ProfilingSession;
class ThreadData;

class CpuViewSource {
 public:
  // The owning session: lock set, CPU mode, settings, class part.
  virtual ProfilingSession* owningSession() = 0;
  virtual CallStackTreePool* pool() = 0;
  // The one merge visitor of the session; used under DEAD_THREADS_LOCK only.
  virtual CSTMergeVisitor& mergeVisitor() = 0;
  // The thread records in list order; the caller holds THREAD_LOCK.
  virtual const std::vector<ThreadData*>& threadRecords() = 0;
  // Whether the record's trees are kept in the dead-threads file rather
  // than in memory (read them back to use them).
  virtual bool isFolded(const ThreadData* record) = 0;
  // Whether the record is an ended thread folded into the dead threads:
  // the views merge it through their cached dead-threads tree. Records
  // whose trees were only moved to the file (a loaded snapshot's) are read
  // back and merged like live ones.
  virtual bool isDeadThread(const ThreadData* record) = 0;
  // Reads a folded record's trees back from the dead-threads file, and frees
  // them again after use when the record has a place in that file.
  virtual void readBack(ThreadData* record) = 0;
  virtual void dropReadBack(ThreadData* record) = 0;
  // The zeroed tree that stands for a thread whose reset is pending.
  virtual CallStackTree* emptyCallTree() = 0;
  // Merges a thread's tree into target with the merge visitor as armed by
  // the caller (the live session adds the time of the open frames).
  virtual void mergeThreadTree(ThreadData* record, CallStackTree* tree, CallStackTree* target) = 0;
  // The node the front end's selection corresponds to (command 41 expands it).
  virtual CallStackTree*& selectedNode() = 0;
  // Whether a node of the tree has this probe call-site id (a negative id
  // counts as none).
  virtual bool hasCallSite(CallStackTree* tree, std::int32_t callSiteId) = 0;
  // Takes the entries of the tree's nodes out of the map.
  virtual void removeMarks(CallStackTree* tree, AnnotationMap& map) = 0;
  // The paths from the root of viewTree to every node of the method (not
  // below such a node), as a new tree of method and line per node.
  virtual CallStackTree* findOpenNodes(CallStackTree* viewTree, std::uint64_t targetMethod) = 0;
  // Gives every node whose mark is in marks that mark as its call-site id.
  virtual void stampCallSites(CallStackTree* tree, const std::vector<std::int32_t>& marks) = 0;
  // Writes a read-back record's trees to its place in the dead-threads file
  // and frees them; a failed seek leaves them in memory.
  virtual void writeBack(ThreadData* record) = 0;

 protected:
  ~CpuViewSource() = default;
};

} // namespace mervolant
