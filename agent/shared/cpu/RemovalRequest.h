#pragma once
#include <cstdint>
#include <vector>

#include "cpu/CSTMergeVisitor.h"
#include "cpu/CSTVisitor.h"
#include "runtime/IntHashSet.h"
#include "runtime/LongHashtable.h"

namespace mervolant {

class CallStackTree;
class CallStackTreePool;
class DataReader;

// The nodes a view request removes from a call tree (CPU views) or selects
// by (heap views): every node of some methods, and single nodes named by
// their path from the root. Method ids are the raw 8-byte ids under which
// the method records were sent; a path runs from the first level below the
// root downwards.
struct RemovalRequest {
  std::vector<std::uint64_t> methodIds;
  std::vector<std::vector<ViewPathLevel>> paths;

  bool empty() const { return methodIds.empty() && paths.empty(); }
};

// Node (by address) to the 8-byte ids it stands for.
using RemovalIdMap = LongHashtable<std::vector<std::int64_t>*>;

// Replaces the request's contents with the stream form: int path count, per
// path an int level count and per level 8 raw bytes of method id and a u16
// line; then an int id count and that many raw 8-byte ids. A negative or
// huge count fails the reader; reading stops at the first failure and the
// request is then left empty.
void readRemovalRequest(RemovalRequest& request, DataReader& reader);

// Takes node's time (and with subtractCounts its count) off its parent and
// every further ancestor.
void subtractFromAncestors(const CallStackTree* node, bool subtractCounts);

// Removes every node of the requested methods below the start node (which
// stays): such a node is not descended into; when it is left its values are
// taken off its ancestors and it goes with its subtree to the pool.
class CallTreeRemovalVisitor : public CSTVisitor {
 public:
  CallTreeRemovalVisitor(const std::vector<std::uint64_t>& ids, CallStackTreePool* nodePool, bool subtract);
  bool visit(CallStackTree* node) override;
  bool leave(CallStackTree* node) override;

  IntHashSet methodIds{0.75f};
  CallStackTreePool* pool;
  bool subtractCounts;
  CallStackTree* root = nullptr;  // the start node: set by the first visit
};

// Collects the ids of the nodes of the requested methods (addMappedIds)
// without descending below them; nothing is changed.
class FindRemovalVisitor : public CSTVisitor {
 public:
  FindRemovalVisitor(const std::vector<std::uint64_t>& ids, IntHashSet* out, RemovalIdMap* map);
  bool visit(CallStackTree* node) override;

  IntHashSet methodIds{0.75f};
  IntHashSet* idSet;
  RemovalIdMap* idMap;  // may be null
  CallStackTree* root = nullptr;
};

// Removes the requested nodes from the tree of root: first the nodes of the
// method ids, then the node at the end of each path (a path that misses a
// level, or ends at root, removes nothing). Removed values leave every
// ancestor (counts only with subtractCounts); the nodes go to the pool. A
// negative root time or count becomes 0.
void removeRequestedNodes(const RemovalRequest& request, CallStackTree* root, CallStackTreePool* pool,
                          bool subtractCounts);

// Null for an empty request; otherwise a copy of the tree (nodes from pool,
// child lists reversed) with the requested nodes removed, counts included.
CallStackTree* copyAndRemoveNodes(const RemovalRequest& request, CallStackTree* root, CallStackTreePool* pool);

// Adds the ids of the requested nodes to idSet (see addMappedIds).
void collectRequestedNodeIds(const RemovalRequest& request, CallStackTree* root, IntHashSet& idSet,
                             RemovalIdMap* idMap);

// The ids idMap lists for node (none when it has no entry), or the node's own
// address when there is no idMap.
void addMappedIds(const CallStackTree* node, IntHashSet& idSet, const RemovalIdMap* idMap);

} // namespace mervolant
