// The allocation views of the heap part: the allocation call tree (command
// 24) with its sub-trees (25), and the allocation hot spots (51) with their
// backtraces (52). Every node's time holds bytes and its count objects, both
// summed over its subtree.

#include <vector>

#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/FilterList.h"
#include "core/LockMask.h"
#include "core/Selections.h"
#include "core/SessionLock.h"
#include "core/StartupState.h"
#include "cpu/CSTVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/QuickInfo.h"
#include "cpu/RawId.h"
#include "cpu/RemovalRequest.h"
#include "cpu/TreeMethods.h"
#include "heap/AllocationRecord.h"
#include "heap/HeapProfilingSession.h"
#include "runtime/Clock.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/FileDataWriter.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

namespace {

constexpr LockMask kClassesAndHeap = CLASS_LOCK | HEAP_LOCK;
constexpr std::int32_t kMaskExpansionTree = CST_METHOD | CST_LINE;
constexpr std::int32_t kMaskRecordTree = 46;
constexpr int kRequestTreeVersion = 57;
// A tree request that asks for exactly this depth has its limit turned into -1 before the view is
// written; other values, such as 9999, go through unchanged.
constexpr std::int32_t kNoDepthLimit = 10000;
// Closes the list of set numbers and trees in a temp file entry. It stands where a set number
// could follow, so it must differ from the SET_ values written there.
constexpr std::uint16_t kEndOfEntry = 0xFF;

// The path of a request: u16 depth, per level raw method id and u16 line.
std::vector<ViewPathLevel> readViewPath(DataReader& reader) {
  std::vector<ViewPathLevel> path;
  // The mask keeps the depth unsigned: the bits 0x9C40 mean 40000 levels, not a negative number
  // that would skip the loop and leave the levels unread.
  const int depth = reader.readShort() & 0xFFFF;
  // The failure test matters for damaged input: a depth of 65535 with three levels of data behind
  // it stops soon after the data runs out instead of pushing 65535 entries.
  for (int i = 0; i < depth && !reader.isFailed(); ++i) {
    const auto id = static_cast<std::uint64_t>(reader.readRawLong());
    const auto line = static_cast<std::uint16_t>(reader.readShort());
    path.push_back({id, line});
  }
  // Half a path would name some ancestor of the wanted node, so a failed read counts as no path.
  if (reader.isFailed()) path.clear();
  return path;
}

} // namespace

// The session has a single merge visitor, returned here by reference, so a later call rearms the
// object an earlier caller still holds. Finish one merge before arming the next. Callers that set
// sourceToTarget on it point it at a map on their own stack and must set it back to null
// afterwards.
CSTMergeVisitor& HeapProfilingSession::armMerge(std::int32_t aggregation, ViewFilterProvider* provider,
                                                NodeSelection* selection) {
  _mergeVisitor.arm(_session, &_pool, MODE_RUNNABLE, aggregation);
  _mergeVisitor.provider = provider;
  _mergeVisitor.selection = selection;
  return _mergeVisitor;
}

// An entry is the type code, then a set number and a tree for each set that the kind includes,
// then the end mark. The records of array type codes exist from construction on, which is why they
// are used here without a null test.
void HeapProfilingSession::writeTypeRecordTrees(int typeCode, DataWriter& writer, std::int32_t kind) {
  writer.writeShort(typeCode);
  if (kind == TREE_KIND_LIVE || kind == TREE_KIND_BOTH) {
    writer.writeByte(SET_RECORDED_LIVE);
    _allocationSets[SET_RECORDED_LIVE][typeCode]->tree->write(writer, kMaskRecordTree, false);
  }
  if (kind == TREE_KIND_COLLECTED || kind == TREE_KIND_BOTH) {
    writer.writeByte(SET_GARBAGE_COLLECTED);
    _allocationSets[SET_GARBAGE_COLLECTED][typeCode]->tree->write(writer, kMaskRecordTree, false);
  }
  writer.writeByte(kEndOfEntry);
}

// The class form of an entry: ARRAY_TYPE_NONE stands in the place of the type code and the raw
// class id follows. Class records are created on demand, so either set may be missing; a class
// without any still gets an entry, with just the end mark in it.
void HeapProfilingSession::writeClassRecordTrees(ClassData* record, DataWriter& writer, std::int32_t kind) {
  writer.writeShort(ARRAY_TYPE_NONE);
  writeRawId(writer, rawId(record));
  if (kind == TREE_KIND_LIVE || kind == TREE_KIND_BOTH) {
    if (AllocationRecord* r = classRecord(record, SET_RECORDED_LIVE)) {
      writer.writeByte(SET_RECORDED_LIVE);
      r->tree->write(writer, kMaskRecordTree, false);
    }
  }
  if (kind == TREE_KIND_COLLECTED || kind == TREE_KIND_BOTH) {
    if (AllocationRecord* r = classRecord(record, SET_GARBAGE_COLLECTED)) {
      writer.writeByte(SET_GARBAGE_COLLECTED);
      r->tree->write(writer, kMaskRecordTree, false);
    }
  }
  writer.writeByte(kEndOfEntry);
}

// Works in stages: read the request, pick or rebuild the base tree, find the selected node, merge
// for the aggregation level and node selection, then take out removed nodes. The fields are read
// strictly in wire order and all before the first tree is chosen, because the callers go on
// reading from the same reader where this method stops. The returned root belongs to the session
// unless toBeFreed is set.
HeapProfilingSession::BuiltTree HeapProfilingSession::buildAllocationTree(DataReader& reader) {
  BuiltTree b;
  const std::int32_t mode = _session->getAllocTreeRecordingType();
  std::int32_t fileNumber = reader.readInt();
  b.recompute = reader.readByte() != 0;
  b.independent = reader.readByte() != 0;
  // The remembered trees may be replaced: hot spots keep the backtraces
  // they built, but no longer build one from a tree that goes away.
  if (!b.independent) forgetHotspotSources();
  // The path in the request was taken from a tree of the old level, so that level is kept for the
  // lookup further down.
  const std::int32_t previousLevel = _aggregationLevel;
  _aggregationLevel = reader.readInt();
  const std::int32_t kind = reader.readInt();
  // Number 0 means that no temp file is written, whatever the client asked for.
  if (jvmti() == nullptr || (mode != ALLOC_TREES_ON_REQUEST && mode != ALLOC_TREES_PER_RECORD)) fileNumber = 0;
  recycleTree(_expansionTree);
  _expansionTree = _pool.newNode();
  if (reader.readByte() == 1 && !reader.isFailed()) {
    _expansionTree->read(reader, kMaskExpansionTree, &_pool, kRequestTreeVersion);
  }
  const std::vector<ViewPathLevel> selectedPath = readViewPath(reader);
  const bool clearCollected = reader.readByte() != 0;
  ClassSelection classes;
  classes.read(reader);
  NodeSelection nodes;
  nodes.read(reader, _session->_classSession);
  RemovalRequest removal;
  readRemovalRequest(removal, reader);

  // A first request has no base tree to reuse.
  if (_baseTree == nullptr) b.recompute = true;
  // Without recompute the remembered copy is the base, and the class selection, kind and clear
  // flag of this request have no effect on it.
  CallStackTree* base = _baseTree;
  if (b.recompute) {
    if (clearCollected) resetGarbageCollectedTrees();
    const bool anySelection = classes.count() != 0 || classes._prefixLength != 0;
    // The session-wide trees mix the allocations of all classes, so a class selection can only be
    // answered from the trees kept per record, which are summed into a tree of their own.
    if (mode == ALLOC_TREES_PER_RECORD && anySelection) {
      std::FILE* file = fileNumber != 0 ? openAllocTempFile(fileNumber) : nullptr;
      std::unique_ptr<FileDataWriter> out(file != nullptr ? new FileDataWriter(nullptr, nullptr, file) : nullptr);
      {
        resetViewTrees();
        recycleTree(_selectedClassesTree);
        _selectedClassesTree = _pool.newNode();
        // Level 0 without a filter or node selection; the same armed visitor adds up every record
        // taken below.
        CSTMergeVisitor& m = armMerge(0, nullptr, nullptr);
        auto mergeRecord = [&](AllocationRecord* r) {
          if (r != nullptr) m.mergeInto(r->tree, _selectedClassesTree);
        };
        auto takeType = [&](int code) {
          // Testing for the opposite kind lets TREE_KIND_BOTH pass this line and the next, so both
          // sets are merged for it.
          if (kind != TREE_KIND_COLLECTED) mergeRecord(_allocationSets[SET_RECORDED_LIVE][code]);
          if (kind != TREE_KIND_LIVE) mergeRecord(_allocationSets[SET_GARBAGE_COLLECTED][code]);
          if (out) writeTypeRecordTrees(code, *out, kind);
        };
        auto takeClass = [&](ClassData* c) {
          if (kind != TREE_KIND_COLLECTED) mergeRecord(classRecord(c, SET_RECORDED_LIVE));
          if (kind != TREE_KIND_LIVE) mergeRecord(classRecord(c, SET_GARBAGE_COLLECTED));
          if (out) writeClassRecordTrees(c, *out, kind);
        };
        // With only a name prefix given, the registered classes are matched by name. Classes whose
        // name is not known are passed over, and the primitive array types are not visited on this
        // path.
        if (classes.count() == 0) {
          for (ClassData* c : _session->_classSession->classes()) {
            if (c->_name != nullptr && classes.matchesName(c)) takeClass(c);
          }
        } else {
          // The type codes and class ids are parallel lists: a primitive array code decides the
          // entry alone, otherwise the id at the same index is looked up. An id that is no longer
          // registered is skipped silently.
          for (std::int32_t i = 0; i < classes.count(); ++i) {
            const int code = classes._typeCodes[static_cast<std::size_t>(i)];
            if (isPrimitiveArrayCode(code)) {
              takeType(code);
            } else if (ClassData* c = findClassById(classes._classIds[static_cast<std::size_t>(i)])) {
              takeClass(c);
            }
          }
        }
      }
      if (out) {
        // A zero in the place of a type code ends the entries of the file.
        out->writeShort(0);
        out->flush();
      }
      base = _selectedClassesTree;
    } else if (mode != ALLOC_TREES_ON_REQUEST) {
      std::FILE* file = nullptr;
      {
        resetViewTrees();
        if (kind == TREE_KIND_LIVE) {
          base = _liveTree;
        } else if (kind == TREE_KIND_COLLECTED) {
          base = _garbageCollectedTree;
        } else {
          // resetViewTrees has just dropped the combined tree, so it is summed again from the
          // current live and collected trees. Merging into a third tree leaves both sources
          // unchanged.
          if (_combinedTree == nullptr) {
            _combinedTree = _pool.newNode();
            armMerge(0, nullptr, nullptr).mergeInto(_liveTree, _combinedTree);
            armMerge(0, nullptr, nullptr).mergeInto(_garbageCollectedTree, _combinedTree);
          }
          base = _combinedTree;
        }
        if (fileNumber != 0) file = openAllocTempFile(fileNumber);
        if (file != nullptr) {
          FileDataWriter out(nullptr, nullptr, file);
          // The base is a session-wide tree here, yet the file gets the trees one by one for each
          // type and class, so a reader can still tell them apart.
          for (int code = ARRAY_TYPE_FIRST_PRIMITIVE; code <= ARRAY_TYPE_LAST_PRIMITIVE; ++code) {
            writeTypeRecordTrees(code, out, kind);
          }
          for (ClassData* c : _session->_classSession->classes()) writeClassRecordTrees(c, out, kind);
          out.writeShort(0);
          out.flush();
        }
      }
    } else {
      // collectLiveObjects adds to what the tree already holds. Without clearing first, a second
      // request over the same 10 objects would show 20.
      CSTClearVisitor clear(true);
      accept(_liveTree, clear);
      if (kind == TREE_KIND_LIVE) collectLiveObjects(fileNumber, classes);
      base = _liveTree;
    }
    base->collapseFiltered(&_pool, nullptr, _session->getCpuMode() == CPU_MODE_DYNAMIC_INSTRUMENTATION, true);
    // Later requests without recompute work on this copy, so their figures stay the same while the
    // trees it came from go on changing. An independent request leaves the remembered copy alone.
    if (!b.independent) {
      // Each branch above has pointed the base at another tree than _baseTree, so the old copy can
      // be recycled before the new one is made.
      recycleTree(_baseTree);
      CopyVisitor copy;
      copy.pool = &_pool;
      accept(base, copy);
      _baseTree = copy.rootCopy;
      base = _baseTree;
    }
  }

  _selectedNode = nullptr;
  // Only a change of level needs the node: the path names it in the old level's view, and it has
  // to be found again in the new one. Otherwise the answer carries a path of length 0.
  if (_aggregationLevel != previousLevel) {
    _selectedNode = findSourceNodeByViewPath(previousLevel, selectedPath, base, &nodes, _session, &_pool, -1);
  }
  // Recycling also sets the field to null. It stays null if the result turns out to be the base
  // itself.
  if (!b.independent) recycleTree(_resultTree);
  CallStackTree* result = base;
  CallStackTree* merged = nullptr;
  const bool selectionApplies = treemethods::hasEntries(&nodes);
  // At level 0 without selected nodes the base is handed out as it is, with no copy made.
  if (_aggregationLevel != 0 || selectionApplies) {
    merged = _pool.newNode();
    CSTMergeVisitor& m = armMerge(_aggregationLevel, nullptr, selectionApplies ? &nodes : nullptr);
    // The selected node lies in the base, but the answer is written from the merged tree. The map
    // records where each source node went, so the pointer can be moved over to its counterpart;
    // the visitor's pointer to this local map is cleared right after the merge.
    CSTMergeVisitor::NodeMap sourceToTarget;
    if (_selectedNode != nullptr) m.sourceToTarget = &sourceToTarget;
    m.mergeInto(base, merged);
    m.sourceToTarget = nullptr;
    if (_selectedNode != nullptr) _selectedNode = sourceToTarget.get(CSTMergeVisitor::NodeMap::keyOf(_selectedNode));
    b.mergedNodes = m.replacedNodes;
    result = merged;
  }
  if (_aggregationLevel == 3) {
    result->collapseFiltered(&_pool, nullptr, _session->getCpuMode() == CPU_MODE_DYNAMIC_INSTRUMENTATION, false);
  }
  // A null answer leaves the result as it stands. With a copy, the merged tree has no further user
  // and goes back to the pool, while a base is kept since it was not made for this step.
  if (CallStackTree* copy = copyAndRemoveNodes(removal, result, &_pool)) {
    if (merged != nullptr) merged->recycle(&_pool);
    // The selected node does not survive the copy.
    _selectedNode = nullptr;
    result = copy;
  }
  // The base already has an owner, so it must not be stored in _resultTree or marked for freeing
  // as well: it would be recycled twice. A tree made for an independent request has no field that
  // owns it, and toBeFreed hands that duty to the caller.
  if (result != base) {
    if (!b.independent) {
      _resultTree = result;
    } else {
      b.toBeFreed = true;
    }
  }
  b.root = result;
  return b;
}

void HeapProfilingSession::handleAllocationTreeRequest(DataWriter* writer, DataReader* reader) {
  answerLocked(writer, [&](DataWriter* out) { answerAllocationTreeRequest(out, reader); });
}

// Writes the view, the number of merged nodes, the path to the selected node, the time taken and
// the unsent descriptors, in that order. The rest of the request, from the view path on, is read
// here after buildAllocationTree has taken its part.
void HeapProfilingSession::answerAllocationTreeRequest(DataWriter* writer, DataReader* reader) {
  const std::int64_t start = currentTimeMicros();
  BuiltTree b = buildAllocationTree(*reader);
  CallStackTree* viewRoot = b.root != nullptr ? b.root->findByPath(*reader) : nullptr;
  // A path that leads nowhere in the new tree shows the whole tree instead of failing.
  if (viewRoot == nullptr) viewRoot = b.root;
  std::int32_t depthLimit = reader->readInt();
  if (depthLimit == kNoDepthLimit) depthLimit = -1;
  PayloadClassViewFilterProvider payloadFilter;
  ViewFilterProvider* filter = nullptr;
  // Filters sent with the request replace those of the session. A request that sends an empty list
  // therefore gets an unfiltered view even if the session has class filters.
  if (reader->readByte() != 0) {
    payloadFilter.readFilters(*reader);
    if (payloadFilter.list() != nullptr && payloadFilter.list()->count() != 0) filter = &payloadFilter;
  } else if (treemethods::classFiltersHaveEntries(_session)) {
    filter = treemethods::defaultProvider();
  }
  // _transmittedTree may point into this tree, so it is set anew below before another request can
  // use it.
  if (!b.independent) recycleTree(_viewTree);
  const bool dynamic = _session->getCpuMode() == CPU_MODE_DYNAMIC_INSTRUMENTATION;
  CallStackTree* filtered = nullptr;
  if (filter != nullptr && viewRoot != nullptr) {
    filtered = _pool.newNode();
    CSTMergeVisitor& m = armMerge(0, filter, nullptr);
    // The selected node has to be moved a second time, from the result tree into the filtered one,
    // as in buildAllocationTree.
    CSTMergeVisitor::NodeMap sourceToTarget;
    if (_selectedNode != nullptr) m.sourceToTarget = &sourceToTarget;
    m.mergeInto(viewRoot, filtered);
    m.sourceToTarget = nullptr;
    if (_selectedNode != nullptr) _selectedNode = sourceToTarget.get(CSTMergeVisitor::NodeMap::keyOf(_selectedNode));
    filtered->collapseFiltered(&_pool, filter, dynamic, true);
    viewRoot = filtered;
  }
  std::vector<CallStackTree*> path;
  // Comes before the view is written because it works with the same expansion tree that writeView
  // then follows.
  if (_selectedNode != nullptr) copyRootPath(path, _selectedNode, _expansionTree, &_pool);
  if (viewRoot == nullptr) {
    writer->writeByte(0);
  } else {
    viewRoot->writeView(*writer, 0, _expansionTree, 0, 0, depthLimit, nullptr, false, false, false);
  }
  writer->writeInt(b.mergedNodes);
  writer->writeInt(static_cast<std::int32_t>(path.size()));
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    writeRawId(*writer, rawId((*it)->method));
    writer->writeShort((*it)->line);
  }
  // Whole milliseconds, so 12345 microseconds become 12. The value -1 says that the remembered
  // base was used and nothing was recomputed.
  writer->writeInt(b.recompute ? static_cast<std::int32_t>((currentTimeMicros() - start) / 1000) : -1);
  // Has to wait until the view is written, since without a filter the view root lies inside this
  // tree.
  if (b.toBeFreed) b.root->recycle(&_pool);
  // _viewTree owns the filtered tree, while _transmittedTree only borrows: it points into the
  // filtered, result or base tree. Sub-tree and quick info requests start from it, so an
  // independent request must leave both fields as they were.
  if (!b.independent) {
    _viewTree = filtered;
    _transmittedTree = viewRoot;
  } else if (filtered != nullptr) {
    filtered->recycle(&_pool);
  }
  // The selected node belongs to this request alone.
  _selectedNode = nullptr;
  writeUnsentDescriptors(writer);
}

void HeapProfilingSession::handleTransmittedSubTreeRequest(DataWriter* writer, DataReader* reader) {
  answerLocked(writer, [&](DataWriter* out) { answerTransmittedSubTreeRequest(out, reader); });
}

// Answers from the tree that was last sent, without rebuilding anything, so the path is resolved
// against what the client has on screen. The depth limit and the per mille value come before the
// path in the request.
void HeapProfilingSession::answerTransmittedSubTreeRequest(DataWriter* writer, DataReader* reader) {
  const std::int32_t depthLimit = reader->readInt();
  const std::int32_t perMille = reader->readInt();
  if (_transmittedTree == nullptr) {
    // A sub-tree before any tree was sent breaks the request contract: it
    // is answered as a path that leads nowhere.
    MessageUtil::printMessage("allocation sub-tree requested before any allocation tree (_transmittedTree)");
    reader->readShort();
    writer->writeByte(0);
    return;
  }
  CallStackTree* node = _transmittedTree->findByPath(*reader);
  if (node == nullptr) {
    writer->writeByte(0);
    return;
  }
  node->writeView(*writer, 0, nullptr, 0, perMille, depthLimit, nullptr, false, false, false);
}

void HeapProfilingSession::handleQuickInfoRequest(DataWriter* writer, DataReader* reader) {
  answerLocked(writer, [&](DataWriter* out) { writeQuickInfo(_transmittedTree, true, *reader, *out); });
}

// Has to run before buildAllocationTree recycles a tree. A hot spot whose backtrace is built no
// longer needs its source, so only the others lose the pointer.
void HeapProfilingSession::forgetHotspotSources() {
  for (HotspotMap::Enumerator e = _hotspots.enumerator(); e.hasMoreElements();) {
    Hotspot* h = e.nextElement()->value;
    if (h->backtraceRoot == nullptr) h->sourceRoot = nullptr;
  }
}

// Replaces the session's hot spots with those found under the root and writes them. A leading 0
// stands for no tree and is followed by the merged count and a total of 0; a leading 1 is followed
// by the hot spots, an all-zero end record, the merged count and the total. The new hot spots stay
// in _hotspots for later backtrace requests.
void HeapProfilingSession::writeHotspots(DataWriter& writer, bool recursionOnce, bool filteredIntoCaller,
                                         std::int32_t limit, bool allExpanded, CallStackTree* root,
                                         std::int32_t mergedNodes, const FilterList& filters) {
  releaseHotspots(_hotspots, _freeHotspots);
  if (root == nullptr) {
    writer.writeByte(0);
    writer.writeInt(mergedNodes);
    writer.writeLong(0);
    return;
  }
  CSTHotspotVisitor::init(_hotspotVisitor, recursionOnce, &_hotspots, &_pool, &_freeHotspots, root, true,
                          filteredIntoCaller);
  // Taken before the limit and the filters apply, so it also covers hot spots that are not sent.
  const std::int64_t total = _hotspotVisitor.totalSelfTime;
  writer.writeByte(1);
  std::vector<Hotspot*> list;
  for (HotspotMap::Enumerator e = _hotspots.enumerator(); e.hasMoreElements();) {
    Hotspot* h = e.nextElement()->value;
    // A limit below 1 means no limit, and then hot spots without any bytes are listed too.
    if (limit < 1 || h->time > 0) list.push_back(h);
  }
  // The order only matters when the list is cut; an unlimited list goes out in the order of the
  // map.
  if (limit >= 1) sortHotspotsByTime(list);
  std::int32_t written = 0;
  for (Hotspot* h : list) {
    // Counts what was written, not what was looked at: with a limit of 10 and three hot spots
    // filtered out, the loop goes on to the 13th entry.
    if (limit >= 1 && written >= limit) break;
    // A hot spot without a method cannot be matched against a filter and is always kept.
    if (h->method != nullptr && filters.count() != 0) {
      const int state = computeMethodFilterState(&filters, h->method);
      if (state != FILTER_NONE && state != FILTER_INCLUSIVE) continue;
    }
    h->writeBacktrace(writer, _expansionTree, 0, allExpanded);
    ++written;
  }
  writer.writeByte(0);
  writeRawId(writer, 0);
  writer.writeShort(0);
  writer.writeLong(0);
  writer.writeInt(0);
  writer.writeInt(mergedNodes);
  writer.writeLong(total);
}

void HeapProfilingSession::handleAllocationHotspotsRequest(DataWriter* writer, DataReader* reader) {
  answerLocked(writer, [&](DataWriter* out) { answerAllocationHotspotsRequest(out, reader); });
}

void HeapProfilingSession::answerAllocationHotspotsRequest(DataWriter* writer, DataReader* reader) {
  const std::int64_t start = currentTimeMicros();
  BuiltTree b = buildAllocationTree(*reader);
  CallStackTree* node = b.root != nullptr ? b.root->findByPath(*reader) : nullptr;
  const bool recursionOnce = reader->readByte() != 0;
  const bool filteredIntoCaller = reader->readByte() != 0;
  const std::int32_t limit = reader->readInt();
  const bool allExpanded = reader->readByte() != 0;
  FilterList filters;
  filters.read(*reader);
  // As in the tree view, a path that is not found falls back to the whole tree.
  CallStackTree* root = node != nullptr ? node : b.root;
  if (b.independent || b.toBeFreed) {
    // A hot-spot list is never independent and never built to be freed: the
    // request breaks the contract (!independentRequest, !toBeFreed) and is
    // answered as one without a tree.
    MessageUtil::printMessage("allocation hot spots requested as an independent request (!independentRequest)");
    if (b.toBeFreed) b.root->recycle(&_pool);
    _transmittedTree = nullptr;
    root = nullptr;
  } else {
    _transmittedTree = root;
    // The root lies in the base or result tree, not in the old view tree, so recycling here does
    // not pull it away.
    recycleTree(_viewTree);
    // The session's class filters change the tree before hot spots are looked for. The filter list
    // of the request works later and only leaves out finished entries.
    if (treemethods::classFiltersHaveEntries(_session)) {
      ViewFilterProvider* filter = treemethods::defaultProvider();
      CallStackTree* filtered = _pool.newNode();
      CSTMergeVisitor& m = armMerge(0, filter, nullptr);
      m.mergeInto(_transmittedTree, filtered);
      filtered->collapseFiltered(&_pool, filter, _session->getCpuMode() == CPU_MODE_DYNAMIC_INSTRUMENTATION, true);
      _viewTree = filtered;
      _transmittedTree = filtered;
    }
    root = _transmittedTree;
  }
  // The hot-spot answer carries no selected path, and the pointer must not outlive the request
  // whose trees it points into.
  _selectedNode = nullptr;
  writeHotspots(*writer, recursionOnce, filteredIntoCaller, limit, allExpanded, root, b.mergedNodes, filters);
  writer->writeInt(b.recompute ? static_cast<std::int32_t>((currentTimeMicros() - start) / 1000) : -1);
  writeUnsentDescriptors(writer);
}

void HeapProfilingSession::handleHotspotBacktraceRequest(DataWriter* writer, DataReader* reader) {
  answerLocked(writer, [&](DataWriter* out) { answerHotspotBacktraceRequest(out, reader); });
}

// Looks only at the hot spots left by the last hot-spot request; that request must have come first
// for an entry to be found.
void HeapProfilingSession::answerHotspotBacktraceRequest(DataWriter* writer, DataReader* reader) {
  writeHotspotBacktraceView(_hotspots, *reader, *writer);
}

} // namespace mervolant
