// Command 112: the classes allocated in a part of an allocation view. The
// selection arrives in terms of the view the front end shows (aggregated,
// pruned, rooted at a sub-tree, filtered); the view is rebuilt from
// _liveTree with node maps, the selection is read against it and taken back
// to _liveTree nodes, and the objects are counted per class.

#include <memory>
#include <utility>
#include <vector>

#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/FilterList.h"
#include "core/MethodDesc.h"
#include "core/Selections.h"
#include "core/StartupState.h"
#include "cpu/CSTVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/RawId.h"
#include "cpu/RemovalRequest.h"
#include "cpu/TreeMethods.h"
#include "heap/AllocationRecord.h"
#include "heap/HeapProfilingSession.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/FileDataReader.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

namespace {

using NodeListMap = CSTMergeVisitor::NodeListMap;
using Path = std::vector<ViewPathLevel>;

constexpr std::int32_t kMaskSelectionTree = CST_METHOD | CST_LINE | CST_TIME;
constexpr std::int32_t kMaskRecordTree = 46;
constexpr int kRequestTreeVersion = 57;

enum SelectionKind : std::int32_t {
  SELECT_NODES = 1,
  SELECT_BACKTRACES = 2,
  SELECT_METHOD = 3,
};

CallStackTree* nodeOf(std::int64_t key) {
  return reinterpret_cast<CallStackTree*>(static_cast<std::intptr_t>(key));
}

std::vector<CallStackTree*> nodesOf(const IntHashSet& set) {
  std::vector<CallStackTree*> nodes;
  for (IntHashSet::Enumerator e = set.enumerator(); e.hasMoreElements();) nodes.push_back(nodeOf(e.nextElement()->key));
  return nodes;
}

bool hasAncestorIn(const CallStackTree* node, const IntHashSet& set) {
  for (const CallStackTree* a = node->parent; a != nullptr; a = a->parent) {
    if (set.contains(static_cast<std::int64_t>(rawId(a)))) return true;
  }
  return false;
}

void replaceWith(IntHashSet& set, const std::vector<CallStackTree*>& nodes) {
  set.clear();
  for (CallStackTree* n : nodes) set.add(static_cast<std::int64_t>(rawId(n)));
}

// Drops every node that has an ancestor in the same set.
void removeNestedNodes(IntHashSet& set) {
  std::vector<CallStackTree*> kept;
  for (CallStackTree* n : nodesOf(set)) {
    if (!hasAncestorIn(n, set)) kept.push_back(n);
  }
  replaceWith(set, kept);
}

// Drops every node that is in `other` or lies below one of its nodes.
void removeNodesBelow(IntHashSet& set, const IntHashSet& other) {
  std::vector<CallStackTree*> kept;
  for (CallStackTree* n : nodesOf(set)) {
    if (!other.contains(static_cast<std::int64_t>(rawId(n))) && !hasAncestorIn(n, other)) kept.push_back(n);
  }
  replaceWith(set, kept);
}

// Keeps only the nodes that lie below a selected node.
void keepNodesBelowSelection(IntHashSet& set, const IntHashSet& selected) {
  std::vector<CallStackTree*> kept;
  for (CallStackTree* n : nodesOf(set)) {
    if (hasAncestorIn(n, selected)) kept.push_back(n);
  }
  replaceWith(set, kept);
}

// The path of every node with a parent, from just below the root down.
std::vector<Path> collectRootPaths(const IntHashSet& set) {
  std::vector<Path> paths;
  for (CallStackTree* n : nodesOf(set)) {
    if (n->parent == nullptr) continue;
    Path path;
    for (CallStackTree* a = n; a->parent != nullptr; a = a->parent) path.push_back({rawId(a->method), a->line});
    paths.emplace_back(path.rbegin(), path.rend());
  }
  return paths;
}

CallStackTree* followPath(CallStackTree* root, const Path& path) {
  CallStackTree* n = root;
  for (const ViewPathLevel& level : path) {
    n = n->findChildByRawId(level.methodId, level.line);
    if (n == nullptr) return nullptr;
  }
  return n;
}

void addPathValues(CallStackTree* tree, std::int64_t& count, std::int64_t& bytes, bool inclusive,
                   const std::vector<Path>& paths, bool add) {
  for (const Path& path : paths) {
    CallStackTree* n = followPath(tree, path);
    if (n == nullptr) continue;
    std::int64_t c = n->count.get();
    std::int64_t t = n->time.get();
    if (!inclusive) {
      c -= n->getChildCount(false);
      t -= n->getChildTime(false);
    }
    count += add ? c : -c;
    bytes += add ? t : -t;
  }
}

void addSelectionValues(CallStackTree* tree, std::int64_t& count, std::int64_t& bytes, bool inclusive,
                        const std::vector<Path>& selected, const std::vector<Path>& removed) {
  addPathValues(tree, count, bytes, inclusive, selected, true);
  if (!inclusive) return;
  for (const Path& path : removed) {
    CallStackTree* n = followPath(tree, path);
    if (n == nullptr) continue;
    count -= n->count.get();
    bytes -= n->time.get();
  }
}

void deleteMappedNodeLists(NodeListMap& map) {
  for (NodeListMap::Enumerator e = map.enumerator(); e.hasMoreElements();) delete e.nextElement()->value;
  map.clear();
}

void writeClassStatistics(DataWriter& writer, const ClassData* record, std::int64_t count, std::int64_t bytes) {
  const int code = record->_arrayTypeCode;
  writer.writeByte(1);
  writer.writeShort(code);
  writeRawId(writer, isPrimitiveArrayCode(code) ? 0 : rawId(record));
  writer.writeLong(count);
  writer.writeLong(bytes);
}

// Where a view node leads: the nodes of the filtered view stand for nodes of
// the aggregated tree (the table), which stand for nodes of _liveTree (the
// map); without a map or table a node stands for itself.
class SelectionTranslation {
 public:
  SelectionTranslation(const NodeListMap* aggregation, const NodeListMap* filter)
      : _aggregation(aggregation), _filter(filter) {}

  void add(IntHashSet& set, CallStackTree* node) const {
    if (node == nullptr) return;
    if (_filter == nullptr) {
      addAggregated(set, node);
      return;
    }
    if (const std::vector<CallStackTree*>* list = _filter->get(NodeListMap::keyOf(node))) {
      for (CallStackTree* n : *list) addAggregated(set, n);
    }
  }

 private:
  void addAggregated(IntHashSet& set, CallStackTree* node) const {
    if (_aggregation == nullptr) {
      set.add(static_cast<std::int64_t>(rawId(node)));
      return;
    }
    if (const std::vector<CallStackTree*>* list = _aggregation->get(NodeListMap::keyOf(node))) {
      for (CallStackTree* n : *list) set.add(static_cast<std::int64_t>(rawId(n)));
    }
  }

  const NodeListMap* _aggregation;
  const NodeListMap* _filter;
};

// The request tree's nodes of time 1 select the view node at their path.
class TranslateTreeVisitor : public CSTVisitor {
 public:
  TranslateTreeVisitor(CallStackTree* requestRoot, CallStackTree* viewRoot, IntHashSet& selected,
                       const SelectionTranslation& translation)
      : _requestRoot(requestRoot), _viewRoot(viewRoot), _selected(selected), _translation(translation) {}

  bool visit(CallStackTree* node) override {
    if (node == _requestRoot || node->time.get() != 1) return true;
    _path.clear();
    for (CallStackTree* a = node; a != nullptr && a != _requestRoot; a = a->parent) _path.push_back(a);
    CallStackTree* v = _viewRoot;
    for (auto it = _path.rbegin(); it != _path.rend() && v != nullptr; ++it) v = v->findChild((*it)->method, (*it)->line);
    if (v != nullptr) _translation.add(_selected, v);
    return true;
  }

 private:
  CallStackTree* _requestRoot;
  CallStackTree* _viewRoot;
  IntHashSet& _selected;
  const SelectionTranslation& _translation;
  std::vector<CallStackTree*> _path;
};

// Every node of one method (by raw id), the root aside.
class FindMethodDescVisitor : public CSTVisitor {
 public:
  FindMethodDescVisitor(std::uint64_t methodId, CallStackTree* root, IntHashSet& selected,
                        const SelectionTranslation& translation)
      : _methodId(methodId), _root(root), _selected(selected), _translation(translation) {}

  bool visit(CallStackTree* node) override {
    if (node != _root && rawId(node->method) == _methodId) _translation.add(_selected, node);
    return true;
  }

 private:
  std::uint64_t _methodId;
  CallStackTree* _root;
  IntHashSet& _selected;
  const SelectionTranslation& _translation;
};

// The nodes where a hot-spot backtrace (the hot spot's method, then its
// callers by method and line) ends; with `inclusive` also the nodes below a
// selected one that do not start a backtrace of their own.
class FindBacktracesVisitor : public CSTVisitor {
 public:
  FindBacktracesVisitor(const std::vector<Path>& backtraces, CallStackTree* viewRoot, IntHashSet& selected,
                        const SelectionTranslation& translation, bool filteredIntoCaller, bool inclusive)
      : _backtraces(backtraces),
        _viewRoot(viewRoot),
        _selected(selected),
        _translation(translation),
        _filteredIntoCaller(filteredIntoCaller),
        _inclusive(inclusive) {}

  bool visit(CallStackTree* node) override {
    CallStackTree* start = node;
    if (_filteredIntoCaller && node != _viewRoot && node->parent != nullptr && node->parent != _viewRoot &&
        node->method != nullptr && node->method->getFilterState(false, false, false, false) != 0) {
      start = node->parent;
    }
    bool matched = false;
    bool firstLevelMatched = false;
    if (start != nullptr && start != _viewRoot) {
      for (const Path& b : _backtraces) {
        if (b.empty() || rawId(start->method) != b[0].methodId) continue;
        firstLevelMatched = true;
        CallStackTree* a = start;
        bool ok = true;
        for (std::size_t i = 1; i < b.size() && ok; ++i) {
          a = a->parent;
          ok = a != nullptr && a != _viewRoot && rawId(a->method) == b[i].methodId && a->line == b[i].line;
        }
        if (ok) {
          matched = true;
          break;
        }
      }
    }
    const bool parentSelected = !_bits.empty() && _bits.back() != 0;
    const bool selected = matched || (_inclusive && !firstLevelMatched && parentSelected);
    if (selected) _translation.add(_selected, node);
    _bits.push_back(selected ? 1 : 0);
    return true;
  }

  bool leave(CallStackTree*) override {
    if (!_bits.empty()) _bits.pop_back();
    return false;
  }

 private:
  const std::vector<Path>& _backtraces;
  CallStackTree* _viewRoot;
  IntHashSet& _selected;
  const SelectionTranslation& _translation;
  bool _filteredIntoCaller;
  bool _inclusive;
  std::vector<std::uint8_t> _bits;
};

} // namespace

void HeapProfilingSession::handleSelectionClassesRequest(DataWriter* writer, DataReader* reader) {
  answerLocked(writer, [&](DataWriter* out) { answerSelectionClassesRequest(out, reader); });
}

void HeapProfilingSession::answerSelectionClassesRequest(DataWriter* writer, DataReader* reader) {
  DataReader& r = *reader;
  std::int32_t fileNumber = r.readInt();
  if (jvmti() == nullptr) fileNumber = 0;
  const std::int32_t kind = r.readInt();
  const bool filteredIntoCaller = r.readByte() != 0;
  const std::int32_t aggregation = r.readInt();
  const std::int32_t liveness = r.readInt();
  bool inclusive = r.readByte() != 0;
  NodeSelection nodes;
  nodes.read(r, _session->_classSession);

  // The view the front end showed, with maps back to _liveTree.
  NodeListMap aggregationMap{0.75f};
  NodeListMap filterTable{0.75f};
  bool aggregated = false;
  bool filtered = false;
  CallStackTree* translationRoot = _liveTree;
  CallStackTree* aggregatedRoot = nullptr;
  const bool selectionApplies = treemethods::hasEntries(&nodes);
  if (aggregation != 0 || selectionApplies) {
    aggregatedRoot = _pool.newNode();
    CSTMergeVisitor& m = armMerge(aggregation, nullptr, selectionApplies ? &nodes : nullptr);
    m.targetToSources = &aggregationMap;
    m.mergeInto(_liveTree, aggregatedRoot);
    m.targetToSources = nullptr;
    translationRoot = aggregatedRoot;
    aggregated = true;
  }
  const SelectionTranslation toLive(aggregated ? &aggregationMap : nullptr, nullptr);

  IntHashSet removed{0.75f};
  RemovalRequest removal;
  readRemovalRequest(removal, r);
  {
    IntHashSet named{0.75f};
    collectRequestedNodeIds(removal, translationRoot, named, nullptr);
    for (CallStackTree* n : nodesOf(named)) toLive.add(removed, n);
  }

  CallStackTree* subRoot = translationRoot->findByPath(r);
  if (subRoot == nullptr) subRoot = translationRoot;
  PayloadClassViewFilterProvider payloadFilter;
  ViewFilterProvider* filter = nullptr;
  if (r.readByte() != 0) {
    payloadFilter.readFilters(r);
    if (payloadFilter.list() != nullptr && payloadFilter.list()->count() != 0) filter = &payloadFilter;
  } else if (treemethods::classFiltersHaveEntries(_session)) {
    filter = treemethods::defaultProvider();
  }
  CallStackTree* viewRoot = subRoot;
  CallStackTree* filteredRoot = nullptr;
  if (filter != nullptr) {
    filteredRoot = _pool.newNode();
    CSTMergeVisitor& m = armMerge(0, filter, nullptr);
    m.targetToSources = &filterTable;
    m.mergeInto(subRoot, filteredRoot);
    m.targetToSources = nullptr;
    viewRoot = filteredRoot;
    filtered = true;
  }
  const SelectionTranslation translation(aggregated ? &aggregationMap : nullptr, filtered ? &filterTable : nullptr);

  IntHashSet selected{0.75f};
  if (kind == SELECT_METHOD) {
    FindMethodDescVisitor find(static_cast<std::uint64_t>(r.readRawLong()), viewRoot, selected, translation);
    if (!r.isFailed()) accept(viewRoot, find);
  } else if (kind == SELECT_NODES) {
    if (r.readByte() == 0) {
      if (r.readByte() == 1 && !r.isFailed()) {
        CallStackTree* requestTree = _pool.newNode();
        requestTree->read(r, kMaskSelectionTree, &_pool, kRequestTreeVersion);
        TranslateTreeVisitor translate(requestTree, viewRoot, selected, translation);
        if (!r.isFailed()) accept(requestTree, translate);
        requestTree->recycle(&_pool);
      }
    } else {
      while (r.readByte() == 1 && !r.isFailed()) {
        CallStackTree* n = viewRoot->findByPath(r);
        if (n != nullptr) translation.add(selected, n);
      }
    }
  } else if (kind == SELECT_BACKTRACES) {
    if (r.readByte() == 0) {
      // A backtrace selection always opens with a byte that is not 0
      // (dataReader->readByte()): one that breaks the request contract
      // selects nothing.
      MessageUtil::printMessage("allocated classes: backtrace selection without its opening byte (dataReader->readByte())");
    } else {
      std::vector<Path> backtraces;
      while (r.readByte() == 1 && !r.isFailed()) {
        const int n = r.readShort() & 0xFFFF;
        Path levels;
        for (int i = 0; i < n && !r.isFailed(); ++i) {
          const auto id = static_cast<std::uint64_t>(r.readRawLong());
          const auto line = static_cast<std::uint16_t>(r.readShort());
          levels.push_back({id, line});
        }
        if (n != 0 && !r.isFailed()) backtraces.push_back(std::move(levels));
      }
      FindBacktracesVisitor find(backtraces, viewRoot, selected, translation, filteredIntoCaller, inclusive);
      accept(viewRoot, find);
    }
  }
  ClassSelection classes;
  classes.read(r);

  removeNodesBelow(selected, removed);
  if (kind == SELECT_BACKTRACES) {
    inclusive = false;
    removed.clear();
  } else if (inclusive) {
    removeNestedNodes(selected);
    keepNodesBelowSelection(removed, selected);
    removeNestedNodes(removed);
  } else {
    removed.clear();
  }
  deleteMappedNodeLists(aggregationMap);
  deleteMappedNodeLists(filterTable);
  if (aggregatedRoot != nullptr) aggregatedRoot->recycle(&_pool);
  if (filteredRoot != nullptr) filteredRoot->recycle(&_pool);

  if (selected.count() != 0) {
    const std::int32_t mode = _session->getAllocTreeRecordingType();
    if (mode == ALLOC_TREES_ON_REQUEST) {
      if (liveness == TREE_KIND_LIVE) {
        ClassCountTable counts{11, 0.75f};
        scanLiveObjectRecords(fileNumber, counts, selected, removed.count() != 0 ? &removed : nullptr, classes,
                              inclusive);
        for (ClassCountTable::Enumerator e = counts.enumerator(); e.hasMoreElements();) {
          auto* entry = e.nextElement();
          const auto* record = reinterpret_cast<const ClassData*>(static_cast<std::intptr_t>(entry->key));
          if (record != nullptr) writeClassStatistics(*writer, record, entry->value->count, entry->value->bytes);
          delete entry->value;
        }
      }
    } else if (mode == ALLOC_TREES_PER_RECORD) {
      const std::vector<Path> selectedPaths = collectRootPaths(selected);
      const std::vector<Path> removedPaths = collectRootPaths(removed);
      if (std::FILE* file = rewindAllocTempFile(fileNumber)) {
        FileDataReader in(file);
        for (;;) {
          const int code = in.readShort() & 0xFFFF;
          if (code == 0 || in.isFailed()) break;
          const ClassData* record =
              code == ARRAY_TYPE_NONE ? findClassById(static_cast<std::uint64_t>(in.readRawLong())) : builtInClassData(code);
          std::int64_t count = 0;
          std::int64_t bytes = 0;
          for (;;) {
            const int set = in.readByte() & 0xFF;
            if (set == 0xFF || in.isFailed()) break;
            if (in.readByte() != 1 || in.isFailed()) break;
            CallStackTree* tree = _pool.newNode();
            tree->read(in, kMaskRecordTree, &_pool, kRequestTreeVersion);
            addSelectionValues(tree, count, bytes, inclusive, selectedPaths, removedPaths);
            tree->recycle(&_pool);
          }
          if (in.isFailed()) break;
          if (record != nullptr && count > 0) writeClassStatistics(*writer, record, count, bytes);
        }
      } else {
        auto sum = [&](const ClassData* record, AllocationRecord* live, AllocationRecord* collected) {
          std::int64_t count = 0;
          std::int64_t bytes = 0;
          if (live != nullptr && liveness != TREE_KIND_COLLECTED) {
            addSelectionValues(live->tree, count, bytes, inclusive, selectedPaths, removedPaths);
          }
          if (collected != nullptr && liveness != TREE_KIND_LIVE) {
            addSelectionValues(collected->tree, count, bytes, inclusive, selectedPaths, removedPaths);
          }
          if (count > 0) writeClassStatistics(*writer, record, count, bytes);
        };
        for (int code = ARRAY_TYPE_FIRST_PRIMITIVE; code <= ARRAY_TYPE_LAST_PRIMITIVE; ++code) {
          const bool accepted = classes.count() != 0 ? classes.matches(nullptr, code) : classes._prefixLength == 0;
          if (accepted) {
            sum(builtInClassData(code), _allocationSets[SET_RECORDED_LIVE][code],
                _allocationSets[SET_GARBAGE_COLLECTED][code]);
          }
        }
        for (ClassData* c : _session->_classSession->classes()) {
          if (!classes.matches(c, c->_arrayTypeCode)) continue;
          sum(c, classRecord(c, SET_RECORDED_LIVE), classRecord(c, SET_GARBAGE_COLLECTED));
        }
      }
    }
  }
  writer->writeByte(0);
  writeUnsentDescriptors(writer);
}

} // namespace mervolant
