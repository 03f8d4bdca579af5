#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include <jni.h>

#include "cpu/Annotations.h"
#include "cpu/CSTVisitor.h"
#include "runtime/LongHashtable.h"

namespace mervolant {

class CallStackTree;
class CallStackTreePool;
class MethodDesc;
class NodeSelection;
class ProfilingSession;
class ViewFilterProvider;

// Merges source trees into a target tree in one traversal each, applying a
// view's choices: the thread-state time that counts (mode), aggregation into
// classes or packages, filtering (filtered methods fold into their caller),
// the slots of exceptional method runs, the replacement of special nodes by
// a node selection's pseudo-methods, and probe annotations. Fill the fields
// (currentTarget = the target root) and accept each source tree, or use
// mergeInto. The visitors take no locks: the caller holds those of the
// source trees. Traversal is iterative (CallStackTree accept).
class CSTMergeVisitor : public CSTVisitor {
 public:
  using NodeMap = LongHashtable<CallStackTree*>;
  using NodeListMap = LongHashtable<std::vector<CallStackTree*>*>;

  CSTMergeVisitor() = default;
  ~CSTMergeVisitor() = default;
  CSTMergeVisitor(const CSTMergeVisitor&) = delete;
  CSTMergeVisitor& operator=(const CSTMergeVisitor&) = delete;

  bool visit(CallStackTree* node) override;
  bool leave(CallStackTree* node) override;

  // Re-arms the visitor for one source tree (target root, no source root yet)
  // and merges it.
  void mergeInto(CallStackTree* source, CallStackTree* targetRoot);
  // Sets every field for a merge of the session's trees into nodes of
  // `nodePool` (the visitor is reused by many merges, so nothing of an
  // earlier one may stay): the thread-state mode (also the exceptional
  // comparison type), the aggregation level, the session's all-URLs flag and
  // CPU mode; no view filter, annotations, node maps, selection or call sites.
  void arm(ProfilingSession* owner, CallStackTreePool* nodePool, std::int32_t threadStateMode,
           std::int32_t aggregationLevel);

  CallStackTree* markedSource = nullptr;
  CallStackTree* markedTarget = nullptr;  // the merged counterpart of markedSource
  CallStackTree* currentTarget = nullptr;
  CallStackTreePool* pool = nullptr;
  CallStackTree* sourceRoot = nullptr;
  ViewFilterProvider* provider = nullptr;
  std::int32_t mode = 1;         // ThreadStateMode
  std::int32_t aggregation = 0;  // 0 methods, 1 classes, 2 packages, 3 classes of kinds 1 to 49
  bool moveAnnotations = false;  // take the source lists out of sourceAnnotations
  bool allUrls = false;          // special nodes stay even when all their children are filtered
  bool dynamicInstrumentation = false;
  bool includeCallSites = false;
  std::int32_t exceptionalComparisonType = 1;  // normally equal to mode
  std::int32_t replacedNodes = 0;
  AnnotationMap* annotations = nullptr;        // target node -> list
  AnnotationMap* sourceAnnotations = nullptr;  // source node -> list
  bool annotationsFromMap = false;
  NodeMap* sourceToTarget = nullptr;
  NodeMap* targetToSource = nullptr;          // the last source node merged into each target
  NodeListMap* targetToSources = nullptr;     // all source nodes merged into each target
  ProfilingSession* session = nullptr;        // exceptional cap and time type
  NodeSelection* selection = nullptr;

 private:
  enum Result : std::uint8_t { STAYED = 0, MOVED = 1, REPLACED = 2 };

  Result placeNode(CallStackTree* node);
  Result takeExceptionalSlot(CallStackTree* node, MethodDesc* target);
  void annotate(CallStackTree* node, bool significant);

  // One result per open source node.
  std::vector<std::uint8_t> results_;
  // The significance bits of the open nodes: a node sets the bits of every
  // open node, so the bits at indices below this watermark are set and all
  // others are clear.
  std::size_t significantBelow_ = 0;
};

// Folds the run of an exceptional method into a slot node or the node that
// sums the other runs; marks are re-assigned (under THREAD_LOCK) and the
// pairs (old mark, new mark) collected for the Java half.
class CSTExceptionalMergeVisitor : public CSTVisitor {
 public:
  bool visit(CallStackTree* node) override;
  bool leave(CallStackTree* node) override;

  std::vector<std::pair<std::uint32_t, std::uint32_t>> marks;
  CallStackTree* currentTarget = nullptr;
  CallStackTreePool* pool = nullptr;
  ProfilingSession* session = nullptr;
  CallStackTree* sourceRoot = nullptr;
  JNIEnv* env = nullptr;
};

// Sums the thread-state time of a mode over a subtree: 2 waiting, 3 blocked,
// 4 all three, 5 net I/O.
class CSTCountMonitorTimeValuesVisitor : public CSTVisitor {
 public:
  explicit CSTCountMonitorTimeValuesVisitor(std::int32_t m) : mode(m) {}
  bool visit(CallStackTree* node) override;

  std::int32_t mode;
  std::int64_t sum = 0;
};

// The time of a node by mode: the node time for mode 1; otherwise the state
// time over its subtree, with the node's own time added for mode 4.
std::int64_t getTreeTime(CallStackTree* node, std::int32_t mode);

// Collects node and its ancestors up to (not including) the first node
// without method, node first; with a target root, the same path is found or
// added below it, and its last node returned (else null).
CallStackTree* copyRootPath(std::vector<CallStackTree*>& path, CallStackTree* node, CallStackTree* targetRoot,
                            CallStackTreePool* pool);

// One level of a view path: a raw method id and a line.
struct ViewPathLevel {
  std::uint64_t methodId;
  std::uint16_t line;
};

// The source node that a path of a view designates. With aggregation, class
// filters or a selection the source is merged into a temporary tree first
// and the node found there is mapped back; comparisonType -1 means mode 1.
CallStackTree* findSourceNodeByViewPath(std::int32_t aggregation, const std::vector<ViewPathLevel>& path,
                                        CallStackTree* sourceRoot, NodeSelection* selection,
                                        ProfilingSession* session, CallStackTreePool* pool,
                                        std::int32_t comparisonType);

} // namespace mervolant
