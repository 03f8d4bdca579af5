// The heap walker's views of a dump's object sets. The front end sends the
// allocation nodes of its objects with their sizes and counts; they are added
// to the allocation tree (every node's time holds bytes and its count objects,
// both summed over its subtree), which then answers as a call tree, as hot
// spots with backtraces, or with the allocation nodes that a selection in such
// a view stands for.
//
// Node ids, method ids and hot-spot ids come from the front end: node ids
// are checked against the allocation tree before they are used, method and
// hot-spot ids are only compared, never followed.

#include <algorithm>
#include <vector>

#include "core/AgentOptions.h"
#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/LockMask.h"
#include "core/MethodDesc.h"
#include "core/Selections.h"
#include "core/SessionLock.h"
#include "cpu/CSTVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/QuickInfo.h"
#include "cpu/RawId.h"
#include "cpu/TreeMethods.h"
#include "heap/Heapdump.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/OpenHashMap.h"

namespace mervolant {

namespace {

namespace tm = treemethods;

// Commands 13 and 20 use different values for "no depth limit"; both become -1 before writeView
// gets them.
constexpr std::int32_t kNoDepthLimit13 = 10000;
constexpr std::int32_t kNoDepthLimit20 = 12345;
constexpr std::int32_t kMaskComparisonTree = 34;
constexpr int kRequestTreeVersion = 57;
constexpr std::size_t kMaxHotspots = 100;
constexpr int kSelectionTree = 4;
constexpr int kSelectionHotspots = 6;

using NodeSet = ulib::open_hash_set<CallStackTree*>;
using IdSet = ulib::open_hash_set<std::uint64_t>;

// Every node of a tree, for checking the node ids of a request.
class CSTAddAllVisitor : public CSTVisitor {
 public:
  // With `order` given, nodes new to the set are also listed in visiting order, so a set shared by
  // several walks lists a node once even when the walks overlap.
  explicit CSTAddAllVisitor(NodeSet& set, std::vector<CallStackTree*>* order = nullptr) : _set(set), _order(order) {}
  bool visit(CallStackTree* node) override {
    if (_set.insert(node).second > 0 && _order != nullptr) _order->push_back(node);
    return true;
  }

 private:
  NodeSet& _set;
  std::vector<CallStackTree*>* _order;
};

bool isHiddenMethod(const MethodDesc* m, MethodDesc* unrecorded);

// Level 0 keeps the method, 1 answers its class and 2 its package. Level 3 answers the class of
// the nearest method, from the node upwards, whose class kind is not 0, and null when the path has
// none. If a has a non-zero kind and its descendants b and c have kind 0, a node of c on the path
// a > b > c answers the class-level method of a.
MethodDesc* aggregateMethod(const CallStackTree* node, std::int32_t level) {
  MethodDesc* m = node->method;
  if (m == nullptr) return nullptr;
  const int kind = tm::classKind(m);
  // Pseudo-methods stand for themselves at every level, as they have no class or package to be
  // grouped under.
  if (level == 0 || kind >= static_cast<int>(CLASS_KIND_FIRST_PSEUDO)) return m;
  switch (level) {
    case 1:
      return tm::classLevelMethod(m);
    case 2:
      return tm::packageLevelMethod(m);
    case 3:
      for (const CallStackTree* n = node; n != nullptr && n->method != nullptr; n = n->parent) {
        if (tm::classKind(n->method) != 0) return tm::classLevelMethod(n->method);
      }
      return nullptr;
    default:
      return nullptr;
  }
}

bool isVisibleMethod(const MethodDesc* m) {
  if (m == nullptr || m->_class == nullptr) return false;
  if (m->_class->_agentClass != 0 && !gAgentOptions.sampleAgent) return false;
  if (m->_ignored != 0) return false;
  const int kind = tm::classKind(m);
  // These two pseudo-methods count as visible whatever their view filter state, but only after the
  // agent and ignored tests above.
  if (kind == CLASS_KIND_CUMULATED || kind == CLASS_KIND_UNRECORDED) return true;
  return m->_viewFilterState == 0;
}

// With `climb` a hidden method is charged to its nearest visible caller. On root > a > b > c with
// b and c hidden, c answers a. If a is hidden too, the climb ends there and still answers a, so a
// node with a method never ends up without one.
MethodDesc* visibleAggregateMethod(const CallStackTree* node, std::int32_t level, bool climb) {
  MethodDesc* m = aggregateMethod(node, level);
  if (!climb) return m;
  for (const CallStackTree* n = node; m != nullptr && !isVisibleMethod(m);) {
    n = n->parent;
    if (n == nullptr || n->parent == nullptr) break;  // the root is reached
    MethodDesc* up = aggregateMethod(n, level);
    // A caller without an aggregate ends the climb, and the last method found is kept.
    if (up == nullptr) break;
    m = up;
  }
  return m;
}

// A null method is not hidden, and neither is the unrecorded one, even if the visibility test
// would reject it.
bool isHiddenMethod(const MethodDesc* m, MethodDesc* unrecorded) {
  return m != nullptr && m != unrecorded && !isVisibleMethod(m);
}

// The allocation-tree nodes that a node of the view tree stands for: the node
// itself when the view is the allocation tree, else the map's sources.
template <class Each>
void forEachSource(CallStackTree* node, CSTMergeVisitor::NodeListMap* sources, Each each) {
  if (sources == nullptr) {
    each(node);
    return;
  }
  // A view node that the map does not know has no sources, and nothing is called for it.
  if (std::vector<CallStackTree*>* list = sources->get(CSTMergeVisitor::NodeListMap::keyOf(node))) {
    for (CallStackTree* s : *list) each(s);
  }
}

void writeNodeId(DataWriter& writer, const CallStackTree* node) {
  // The 1 announces one more id; the collecting methods close the list with a 0 byte.
  writer.writeByte(1);
  writeRawId(writer, rawId(node));
}

// byte 1 and the node's id; with hidden children also those of its direct
// children whose methods are hidden.
void writeSelectedNode(CallStackTree* node, DataWriter& writer, bool withHiddenChildren, MethodDesc* unrecorded) {
  writeNodeId(writer, node);
  if (!withHiddenChildren) return;
  for (CallStackTree* c = node->getFirstChild(); c != nullptr; c = c->getNextSibling()) {
    if (isHiddenMethod(c->method, unrecorded)) writeNodeId(writer, c);
  }
}

// Finds the nodes behind whole hot spots: each tree node is charged to a method by the level and
// climb rule, and its allocation nodes are written when that method's id was asked for.
class CSTWriteWithMethodVisitor : public CSTVisitor {
 public:
  CSTWriteWithMethodVisitor(CSTMergeVisitor::NodeListMap* sources, const IdSet& methods, std::int32_t level,
                            bool climb, DataWriter& writer)
      : _sources(sources), _methods(methods), _level(level), _climb(climb), _writer(writer) {}
  bool visit(CallStackTree* node) override {
    MethodDesc* m = visibleAggregateMethod(node, _level, _climb);
    // The set's find answers a position, and size() stands for "not found"; the other set lookups
    // here use the same test.
    if (m != nullptr && _methods.find(rawId(m)) != _methods.size()) {
      forEachSource(node, _sources, [&](CallStackTree* s) { writeNodeId(_writer, s); });
    }
    return true;
  }

 private:
  CSTMergeVisitor::NodeListMap* _sources;
  const IdSet& _methods;
  std::int32_t _level;
  bool _climb;
  DataWriter& _writer;
};

// The map's lists are owned through raw pointers, so clearing the map alone would leak them.
// Needed for every map that was handed to a merge as targetToSources.
void freeListMap(CSTMergeVisitor::NodeListMap& map) {
  for (auto e = map.enumerator(); e.hasMoreElements();) delete e.nextElement()->value;
  map.clear();
}

// The same ownership as for the node lists above, for the map that buildBacktrace fills.
void freeBacktraceMap(BacktraceSourceMap& map) {
  for (auto e = map.enumerator(); e.hasMoreElements();) delete e.nextElement()->value;
  map.clear();
}

// The view path of a request: u16 n, n pairs (raw method id, u16 line).
std::vector<ViewPathLevel> readPath(DataReader& reader) {
  std::vector<ViewPathLevel> path;
  // The mask makes the count unsigned: a short of -1 means 65535 levels. The failure test in the
  // loop ends a long count as soon as the data runs out.
  const int n = reader.readShort() & 0xFFFF;
  for (int i = 0; i < n && !reader.isFailed(); ++i) {
    const auto id = static_cast<std::uint64_t>(reader.readRawLong());
    const auto line = static_cast<std::uint16_t>(reader.readShort());
    path.push_back({id, line});
  }
  // Half a path would name an ancestor of the node meant. The empty path names the root, however,
  // so callers have to check the reader before they use the result.
  if (reader.isFailed()) path.clear();
  return path;
}

// An empty path answers the root itself; a level without a matching child answers null.
CallStackTree* followPath(CallStackTree* root, const std::vector<ViewPathLevel>& path) {
  CallStackTree* n = root;
  for (const ViewPathLevel& level : path) {
    if (n == nullptr) break;
    n = n->findChildByRawId(level.methodId, level.line);
  }
  return n;
}

} // namespace

// ---------------------------------------------------------------- shared steps

template <class Answer>
void Heapdump::answerLocked(DataWriter* writer, LockMask mask, Answer answer) {
  // Built in memory under the locks and sent after them: a slow front end
  // holds up no thread that adds allocation nodes.
  writeThroughMemory(writer, writer->getEnv(), [&](DataWriter& memory) {
    SessionLock hold(_session, mask, writer->getEnv());
    answer(memory);
  });
}

std::int32_t Heapdump::readLevelAndSelection(DataReader& reader, NodeSelection& selection) {
  // The level precedes the selection in the stream, and callers go on reading right behind the
  // selection.
  const std::int32_t level = reader.readInt();
  selection.read(reader, _session != nullptr ? _session->_classSession : nullptr);
  return level;
}

// Clearing the caller's pointer keeps the destructor and the next request away from nodes already
// back in the pool. Other pointers to the tree, such as _viewRoot, must be moved off it first.
void Heapdump::recycleRoot(CallStackTree*& root) {
  if (root != nullptr) root->recycle(&_pool);
  root = nullptr;
}

void Heapdump::writeUnsentMethods(DataWriter& writer) {
  if (_session != nullptr && _session->_classSession != nullptr) {
    _session->_classSession->writeMethods(&writer, true, false);
  } else {
    writer.writeByte(0);
  }
}

void Heapdump::writeUnsentClasses(DataWriter& writer) {
  if (_session != nullptr && _session->_classSession != nullptr) {
    _session->_classSession->writeClasses(&writer, true);
  } else {
    writer.writeByte(0);
  }
}

void Heapdump::addNodeValues(DataReader& reader) {
  // Each request carries a full set of values, so the old ones are cleared, not added to. With a
  // count of 0 the tree stays cleared.
  CSTClearVisitor clear(false);
  accept(_allocationRoot, clear);
  const std::int32_t n = reader.readInt();
  if (n <= 0 || reader.isFailed()) return;
  // The ids are addresses from the front end: only nodes of this tree count.
  NodeSet known;
  CSTAddAllVisitor collect(known);
  accept(_allocationRoot, collect);
  for (std::int32_t i = 0; i < n && !reader.isFailed(); ++i) {
    const auto id = static_cast<std::uint64_t>(reader.readRawLong());
    const std::int64_t size = reader.readLong();
    const auto count = static_cast<std::uint32_t>(reader.readInt());
    if (reader.isFailed()) break;
    // So far the pointer is only a key; it is dereferenced after the lookup below has found it
    // among the tree's nodes.
    auto* node = reinterpret_cast<CallStackTree*>(static_cast<std::uintptr_t>(id));
    // Skipped only after the whole record was read, so the next record starts at the right place.
    // An id that occurs twice has its values added up.
    if (known.find(node) == known.size()) continue;
    node->addTime(size, true);
    node->addCount(count, true);
  }
}

CallStackTree* Heapdump::mergeAllocationTree(std::int32_t level, NodeSelection* selection,
                                             CSTMergeVisitor::NodeListMap* targetToSources) {
  // The caller owns this root and has to recycle it.
  CallStackTree* root = _pool.newNode();
  _mergeVisitor.arm(_session, &_pool, MODE_RUNNABLE, level);
  _mergeVisitor.selection = tm::hasEntries(selection) ? selection : nullptr;
  _mergeVisitor.targetToSources = targetToSources;
  _mergeVisitor.mergeInto(_allocationRoot, root);
  // The visitor is a member and outlives the caller's map, so the pointer must not stay behind.
  // Its replacedNodes count remains readable after the return.
  _mergeVisitor.targetToSources = nullptr;
  return root;
}

void Heapdump::recomputeHotspots(CallStackTree* tree, bool climb) {
  releaseHotspots(_hotspots, _freeHotspots);
  // The old hot spots have gone by now, so the map describes a single tree, remembered below.
  CSTHotspotVisitor::init(_hotspotVisitor, false, &_hotspots, &_pool, &_freeHotspots, tree, true, climb);
  _hotspotTree = tree;
}

// ---------------------------------------------------------------- 13 and 20

void Heapdump::handleAllocationTreeRequest(DataWriter* writer, DataReader* reader) {
  answerLocked(writer, CLASS_LOCK | HEAP_LOCK, [&](DataWriter& memory) {
    answerAllocationTree(memory, *reader);
  });
}

void Heapdump::answerAllocationTree(DataWriter& writer, DataReader& reader) {
  addNodeValues(reader);
  // The selected path in the request was taken from the last view, so it has to be resolved at
  // that view's level.
  const std::int32_t previousLevel = _aggregationLevel;
  NodeSelection selection;
  const std::int32_t level = readLevelAndSelection(reader, selection);
  std::int32_t depthLimit = reader.readInt();
  if (depthLimit == kNoDepthLimit13) depthLimit = -1;
  const std::int32_t perMille = reader.readInt();
  // Stays an empty root when the request brings no comparison tree, and is recycled on both ways
  // out.
  CallStackTree* comparison = _pool.newNode();
  if (reader.readByte() == 1 && !reader.isFailed()) {
    comparison->read(reader, kMaskComparisonTree, &_pool, kRequestTreeVersion);
  }
  const std::vector<ViewPathLevel> selectedPath = readPath(reader);
  if (reader.isFailed()) {
    // A request cut short changes nothing but the values: the last view stays.
    comparison->recycle(&_pool);
    // The fields keep the order of the full answer: no tree, merge count 0, path length 0.
    writer.writeByte(0);
    writer.writeInt(0);
    writer.writeInt(0);
    writeUnsentMethods(writer);
    writeUnsentClasses(writer);
    return;
  }
  _aggregationLevel = level;

  CallStackTree* found = nullptr;
  // At an unchanged level the front end's path still holds, so nothing is looked up and the answer
  // carries a path length of 0.
  if (level != previousLevel) {
    // Searches the allocation tree, not the old view, so the node found stays valid when the old
    // merged tree is recycled below.
    found = findSourceNodeByViewPath(previousLevel, selectedPath, _allocationRoot, &selection, _session, &_pool, -1);
  }
  std::int32_t mergeCount = 0;
  if (level == 0 && !tm::hasEntries(&selection)) {
    // Without aggregation or selection the allocation tree itself is the view and no copy is made.
    _viewRoot = _allocationRoot;
  } else {
    // Moved off the merged tree before that is recycled, so the view root never points at nodes
    // given back to the pool.
    _viewRoot = _allocationRoot;
    recycleRoot(_treeViewRoot);
    _treeViewRoot = _pool.newNode();
    _mergeVisitor.arm(_session, &_pool, MODE_RUNNABLE, level);
    _mergeVisitor.selection = tm::hasEntries(&selection) ? &selection : nullptr;
    CSTMergeVisitor::NodeMap sourceToTarget;
    // The map is only filled when there is a node to translate; the pointer is reset after the
    // merge because the map is local.
    if (found != nullptr) _mergeVisitor.sourceToTarget = &sourceToTarget;
    _mergeVisitor.mergeInto(_allocationRoot, _treeViewRoot);
    _mergeVisitor.sourceToTarget = nullptr;
    mergeCount = _mergeVisitor.replacedNodes;
    // From here on `found` is the merged counterpart of the allocation node, as the answer's path
    // must lie in the tree that is sent.
    if (found != nullptr) found = sourceToTarget.get(CSTMergeVisitor::NodeMap::keyOf(found));
    _viewRoot = _treeViewRoot;
  }
  const bool dynamic = _session != nullptr && _session->getCpuMode() == CPU_MODE_DYNAMIC_INSTRUMENTATION;
  // Level 3 always takes the merging branch above, so the collapse changes a copy and never the
  // allocation tree.
  if (level == 3) _viewRoot->collapseFiltered(&_pool, nullptr, dynamic, false);
  std::vector<CallStackTree*> path;
  // Comes after the collapse, so the path reflects the tree as it is written.
  if (found != nullptr) copyRootPath(path, found, comparison, &_pool);
  _viewRoot->writeView(writer, 0, comparison, 0, perMille, depthLimit, nullptr, false, false, false);
  comparison->recycle(&_pool);
  writer.writeInt(mergeCount);
  writer.writeInt(static_cast<std::int32_t>(path.size()));
  // Written back to front as pairs of method id and line, the form in which readPath takes them.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    writeRawId(writer, rawId((*it)->method));
    writer.writeShort((*it)->line);
  }
  writeUnsentMethods(writer);
  writeUnsentClasses(writer);
}

void Heapdump::handleSubTreeRequest(DataWriter* writer, DataReader* reader) {
  answerLocked(writer, HEAP_LOCK, [&](DataWriter& memory) {
    std::int32_t depthLimit = reader->readInt();
    if (depthLimit == kNoDepthLimit20) depthLimit = -1;
    const std::int32_t perMille = reader->readInt();
    // The path is resolved in the tree that the last command 13 left as the view, so it is only
    // meaningful for that tree. The limits come before it in the stream and are read first.
    CallStackTree* node = _viewRoot->findByPath(*reader);
    if (node == nullptr || reader->isFailed()) {
      memory.writeByte(0);
      return;
    }
    node->writeView(memory, 0, nullptr, 0, perMille, depthLimit, nullptr, false, false, false);
  });
}

void Heapdump::handleQuickInfoRequest(DataWriter* writer, DataReader* reader) {
  answerLocked(writer, HEAP_LOCK, [&](DataWriter& memory) {
    // Works on the same last view as the sub-tree request.
    writeQuickInfo(_viewRoot, true, *reader, memory);
  });
}

// ---------------------------------------------------------------- 21

void Heapdump::handleNodeSelectionRequest(DataWriter* writer, DataReader* reader) {
  answerLocked(writer, CLASS_LOCK | HEAP_LOCK, [&](DataWriter& memory) {
    const int type = reader->readByte();
    if (type == kSelectionTree) {
      collectTreeSelection(memory, *reader);
    } else if (type == kSelectionHotspots) {
      collectHotspotSelection(memory, *reader);
    }
    // Separate from the 0 byte with which the collecting methods end their id lists.
    memory.writeByte(0);
    writeUnsentClasses(memory);
  });
}

void Heapdump::collectTreeSelection(DataWriter& writer, DataReader& reader) {
  NodeSelection selection;
  const std::int32_t level = readLevelAndSelection(reader, selection);
  const int n = reader.readShort() & 0xFFFF;
  struct Entry {
    bool descendants;
    std::vector<ViewPathLevel> path;
  };
  std::vector<Entry> entries;
  for (int i = 0; i < n && !reader.isFailed(); ++i) {
    Entry e;
    e.descendants = reader.readByte() != 0;
    e.path = readPath(reader);
    entries.push_back(std::move(e));
  }
  if (reader.isFailed()) {
    writer.writeByte(0);
    return;
  }
  // In the direct case the view's nodes are allocation nodes already; otherwise a temporary merged
  // tree is built and `sources` leads back from it.
  const bool direct = level == 0 && !tm::hasEntries(&selection);
  CSTMergeVisitor::NodeListMap sources;
  CallStackTree* root = direct ? _allocationRoot : mergeAllocationTree(level, &selection, &sources);
  NodeSet seen;
  std::vector<CallStackTree*> result;
  bool unresolved = false;
  for (const Entry& e : entries) {
    CallStackTree* node = followPath(root, e.path);
    if (node == nullptr) {
      unresolved = true;
      continue;
    }
    if (e.descendants) {
      // `seen` is shared by all entries. If one entry takes x with its descendants and another
      // names its child y, y is listed once, in either order.
      CSTAddAllVisitor all(seen, &result);
      accept(node, all);
    } else if (seen.insert(node).second > 0) {
      result.push_back(node);
    }
  }
  for (CallStackTree* node : result) {
    forEachSource(node, direct ? nullptr : &sources, [&](CallStackTree* s) { writeNodeId(writer, s); });
  }
  // One null id tells that some entry could not be resolved, however many there were.
  if (unresolved && direct) writeNodeId(writer, nullptr);
  writer.writeByte(0);
  if (!direct) {
    // Only the temporary tree goes back to the pool; in the direct case `root` is the allocation
    // tree and must stay.
    root->recycle(&_pool);
    freeListMap(sources);
  }
}

void Heapdump::collectHotspotSelection(DataWriter& writer, DataReader& reader) {
  NodeSelection selection;
  const std::int32_t level = readLevelAndSelection(reader, selection);
  const bool climb = reader.readByte() != 0;
  const int n = reader.readShort() & 0xFFFF;
  struct Entry {
    std::uint64_t hotspot = 0;
    std::vector<ViewPathLevel> callers;
  };
  std::vector<Entry> entries;
  for (int i = 0; i < n && !reader.isFailed(); ++i) {
    Entry e;
    const int depth = reader.readShort() & 0xFFFF;
    // The first pair names the hot spot and the rest its callers, so a depth of 3 gives one hot
    // spot and two callers. Entries of depth 0 are dropped.
    if (depth >= 1) {
      e.hotspot = static_cast<std::uint64_t>(reader.readRawLong());
      // The hot spot's line is read only to stay in step with the stream, as hot spots are looked
      // up by method id alone.
      reader.readShort();
      for (int d = 1; d < depth && !reader.isFailed(); ++d) {
        const auto id = static_cast<std::uint64_t>(reader.readRawLong());
        const auto line = static_cast<std::uint16_t>(reader.readShort());
        e.callers.push_back({id, line});
      }
      entries.push_back(std::move(e));
    }
  }
  if (reader.isFailed()) {
    writer.writeByte(0);
    return;
  }
  const bool direct = level == 0 && !tm::hasEntries(&selection);
  CSTMergeVisitor::NodeListMap sources;
  CallStackTree* tree = direct ? _allocationRoot : mergeAllocationTree(level, &selection, &sources);
  MethodDesc* unrecorded =
      _session != nullptr && _session->_classSession != nullptr ? _session->_classSession->mergedNodeMethod(kUnrecordedSlot)
                                                                 : nullptr;
  // The hot spots of this tree, apart from those of the last hot-spot list
  // (command 53): the tree goes away with this request.
  HotspotMap hotspots(11, 0.75f);
  Hotspot* freeList = nullptr;
  CSTHotspotVisitor visitor;
  CSTHotspotVisitor::init(visitor, false, &hotspots, &_pool, &freeList, tree, true, climb);
  IdSet methods;
  for (const Entry& e : entries) {
    // Whole hot spots are gathered and answered by one walk at the end; an entry with callers
    // needs its own backtrace.
    if (e.callers.empty()) {
      methods.insert(e.hotspot);
      continue;
    }
    Hotspot* h = hotspots.get(static_cast<std::int64_t>(e.hotspot));
    if (h == nullptr) continue;
    BacktraceSourceMap treeNodes;
    // Built afresh so that treeNodes is filled for this request, linking backtrace nodes to the
    // tree nodes behind them.
    h->releaseBacktrace();
    h->buildBacktrace(&treeNodes);
    CallStackTree* node = followPath(h->backtraceRoot, e.callers);
    if (node != nullptr) {
      if (std::vector<CallStackTree*>* list = treeNodes.get(BacktraceSourceMap::keyOf(node))) {
        // Two steps lead back to allocation nodes: from the backtrace node to tree nodes, and,
        // when the tree is a merged one, from those through `sources`.
        for (CallStackTree* t : *list) {
          if (direct) {
            writeSelectedNode(t, writer, climb, unrecorded);
          } else {
            forEachSource(t, &sources, [&](CallStackTree* s) { writeNodeId(writer, s); });
          }
        }
      }
    }
    freeBacktraceMap(treeNodes);
  }
  if (methods.count() != 0) {
    // Uses the same level and climb as the hot spots above, so a method id means the same set of
    // nodes in both.
    CSTWriteWithMethodVisitor write(direct ? nullptr : &sources, methods, level, climb, writer);
    accept(tree, write);
  }
  writer.writeByte(0);
  // The hot spots go before the tree they were computed from; both the map and the free list are
  // local, so the list is deleted here as well.
  releaseHotspots(hotspots, freeList);
  deleteHotspotFreeList(freeList);
  if (!direct) {
    tree->recycle(&_pool);
    freeListMap(sources);
  }
}

// ---------------------------------------------------------------- 53 and 78

void Heapdump::handleAllocationHotspotsRequest(DataWriter* writer, DataReader* reader) {
  answerLocked(writer, CLASS_LOCK | HEAP_LOCK, [&](DataWriter& memory) {
    answerAllocationHotspots(memory, *reader);
  });
}

void Heapdump::answerAllocationHotspots(DataWriter& writer, DataReader& reader) {
  addNodeValues(reader);
  NodeSelection selection;
  const std::int32_t level = readLevelAndSelection(reader, selection);
  const bool climb = reader.readByte() != 0;
  const std::int32_t n = reader.readInt();
  IdSet shown;
  // The ids of the hot spots whose backtraces are to be sent along; the others get an empty one.
  for (std::int32_t i = 0; i < n && !reader.isFailed(); ++i) shown.insert(static_cast<std::uint64_t>(reader.readRawLong()));

  // The hot spots go before the tree they came from.
  releaseHotspots(_hotspots, _freeHotspots);
  std::int32_t mergeCount = 0;
  CallStackTree* tree = _allocationRoot;
  if (level != 0 || tm::hasEntries(&selection)) {
    // Command 53 has a merged tree of its own, so a new hot-spot list leaves the tree view of
    // command 13 intact.
    recycleRoot(_hotspotViewRoot);
    _hotspotViewRoot = mergeAllocationTree(level, &selection, nullptr);
    // Read before the visitor is armed for another merge.
    mergeCount = _mergeVisitor.replacedNodes;
    tree = _hotspotViewRoot;
  }
  recomputeHotspots(tree, climb);

  std::vector<Hotspot*> list;
  std::int64_t total = 0;
  for (auto e = _hotspots.enumerator(); e.hasMoreElements();) {
    Hotspot* h = e.nextElement()->value;
    // Nodes that the request did not mention were cleared to 0, so hot spots without bytes are
    // left out.
    if (h->time <= 0) continue;
    // Summed before the level 3 filter and before the cut at 100. With 700 bytes in listed hot
    // spots and 300 unrecorded, the total is 1000.
    total += h->time;
    if (level == 3 && (h->method == nullptr || tm::classKind(h->method) == CLASS_KIND_UNRECORDED)) continue;
    list.push_back(h);
  }
  sortHotspotsByTime(list);
  writer.writeByte(1);
  // The list is sorted, so the cut keeps the top entries: of 250 hot spots 100 are sent, while the
  // total still covers all 250.
  for (std::size_t i = 0; i < list.size() && i < kMaxHotspots; ++i) {
    Hotspot* h = list[i];
    if (shown.find(rawId(h->method)) != shown.size()) {
      h->writeBacktrace(writer, nullptr, 0, true);
    } else {
      h->writeEmptyBacktrace(writer);
    }
  }
  // The 0 ends the list, and the zero fields after it hold their places so that the merge count
  // and the total follow at a fixed distance.
  writer.writeByte(0);
  writeRawId(writer, 0);
  writer.writeShort(0);
  writer.writeLong(0);
  writer.writeInt(0);
  writer.writeInt(mergeCount);
  writer.writeLong(total);
  writeUnsentMethods(writer);
  writeUnsentClasses(writer);
}

void Heapdump::handleHotspotBacktraceRequest(DataWriter* writer, DataReader* reader) {
  answerLocked(writer, HEAP_LOCK, [&](DataWriter& memory) {
    const auto id = static_cast<std::uint64_t>(reader->readRawLong());
    // Looks in the hot spots of the last command 53, so only ids from that list are found; an
    // unknown id or a request cut short is answered with a single 0.
    Hotspot* h = reader->isFailed() ? nullptr : _hotspots.get(static_cast<std::int64_t>(id));
    if (h == nullptr) {
      memory.writeByte(0);
      return;
    }
    h->writeBacktrace(memory, nullptr, 0, true);
  });
}

} // namespace mervolant
