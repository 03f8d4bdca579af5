/*
 * Gives the builder of view trees access to the records and call trees of a running CPU session. A
 * folded thread's trees are in the dead-threads file: they are read back, used, and then dropped,
 * or appended again as a new copy once call sites have been stamped on them. Merging the tree of a
 * running thread also adds the period that is still open in its current frame. The record list and
 * the merge visitor are members that are used again, so a list returned by threadRecords holds
 * only until the next call.
 */
#include "cpu/LiveCpuViewSource.h"

#include <algorithm>

#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/RawId.h"
#include "cpu/ThreadData.h"
#include "cpu/ThreadLifecycle.h"
#include "cpu/TreeWalk.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

ProfilingSession* LiveCpuViewSource::owningSession() { return _cpu.session(); }

CallStackTreePool* LiveCpuViewSource::pool() { return &_cpu._pool; }

const std::vector<ThreadData*>& LiveCpuViewSource::threadRecords() {
  _records.assign(_cpu._threads.begin(), _cpu._threads.end());
  for (LiveThreadManager* record : threadRecordList()) _records.push_back(record);
  return _records;
}

bool LiveCpuViewSource::isFolded(const ThreadData* record) {
  // An offset alone is not enough: after a read-back the record keeps its offset but has its tree
  // in memory, and so does not count as folded.
  return record->_deadFileOffset >= 0 && record->_cpuRoot == nullptr;
}

bool LiveCpuViewSource::isDeadThread(const ThreadData* record) {
  return _cpu._foldedThreads.contains(static_cast<std::int64_t>(rawId(record)));
}

void LiveCpuViewSource::readBack(ThreadData* record) { _cpu._deadThreads.read(record); }

void LiveCpuViewSource::dropReadBack(ThreadData* record) {
  if (record->_deadFileOffset < 0) return;  // the trees live in memory only
  if (record->_cpuRoot != nullptr) record->_cpuRoot->deleteTree();
  record->_cpuRoot = nullptr;
  if (record->_probeEventRoot != nullptr) record->_probeEventRoot->deleteTree();
  record->_probeEventRoot = nullptr;
}

void LiveCpuViewSource::writeBack(ThreadData* record) {
  if (record->_deadFileOffset < 0 || record->_cpuRoot == nullptr) return;
  // Appended before anything is deleted. On failure the old offset and the trees in memory both
  // stay as they were.
  const std::int64_t offset = _cpu._deadThreads.append(record);
  if (offset < 0) {
    MessageUtil::printMessage("ERROR: could not seek dead threads temp file");
    return;
  }
  record->_deadFileOffset = offset;
  dropReadBack(record);
}

CallStackTree* LiveCpuViewSource::emptyCallTree() {
  // Readers only: the builder merges from it and never changes it.
  return const_cast<CallStackTree*>(mervolant::emptyCallTree());
}

void LiveCpuViewSource::mergeThreadTree(ThreadData* record, CallStackTree* tree, CallStackTree* target) {
  auto* live = dynamic_cast<LiveThreadManager*>(record);
  // Records that are not live, are excluded, have ended or do not record, and trees other than the
  // thread's own CPU tree, have no open period to add and are merged as they stand.
  if (live == nullptr || live->_excluded.load(std::memory_order_relaxed) ||
      live->_stateCode.load(std::memory_order_relaxed) == THREAD_ENDED ||
      !__atomic_load_n(&live->_recording, __ATOMIC_RELAXED) || tree != live->_cpuRoot) {
    _merge.mergeInto(tree, target);
    return;
  }
  // The running thread's open period goes to the merged copy of its
  // current node: taken before the merge, and given only when the thread
  // has not moved on meanwhile.
  const LiveThreadManager::OpenFrameTimes open = live->openFrameTimes();
  _merge.markedSource = open.currentNode;
  _merge.markedTarget = nullptr;
  _merge.mergeInto(tree, target);
  // The copy of the current node, or null when the merge did not meet it; addOpenFrameTime then
  // adds nothing.
  CallStackTree* counterpart = _merge.markedTarget;
  _merge.markedSource = nullptr;
  _merge.markedTarget = nullptr;
  live->addOpenFrameTime(open, counterpart, true, _merge.mode, gThreadClock.now());
}

bool LiveCpuViewSource::hasCallSite(CallStackTree* tree, std::int32_t callSiteId) {
  if (tree == nullptr || callSiteId < 0) return false;
  bool found = false;
  forEachPreOrder(tree, [&](CallStackTree* n) {
    const TimingStatistics* t = n->getTiming();
    found = found || (t != nullptr && t->callSiteId.get() == callSiteId);
  });
  return found;
}

void LiveCpuViewSource::removeMarks(CallStackTree* tree, AnnotationMap& map) {
  if (tree == nullptr) return;
  // What the map gives up belongs to this function, hence the delete; a node without annotation is
  // harmless if null comes back.
  forEachPreOrder(tree, [&](CallStackTree* n) { delete map.remove(AnnotationMap::keyOf(n)); });
}

CallStackTree* LiveCpuViewSource::findOpenNodes(CallStackTree* viewTree, std::uint64_t targetMethod) {
  CallStackTree* open = _cpu._pool.newNode();
  if (viewTree == nullptr) return open;
  std::vector<CallStackTree*> path;
  // Pre-order walk that does not descend below a node of the method.
  CallStackTree* n = viewTree;
  for (;;) {
    // The view root itself never matches. In a path A, M, B, M only the first M is a hit, since
    // the walk does not go below it, so recursion does not yield the same branch again.
    const bool hit = n != viewTree && n->method != nullptr && rawId(n->method) == targetMethod;
    if (hit) {
      path.clear();
      copyRootPath(path, n, open, &_cpu._pool);
    }
    CallStackTree* c = hit ? nullptr : n->getFirstChild();
    if (c != nullptr) {
      n = c;
      continue;
    }
    for (;;) {
      // Climbing ends at the view root and not at a null parent, because the view tree may be part
      // of a larger one.
      if (n == viewTree) return open;
      CallStackTree* s = n->getNextSibling();
      if (s != nullptr) {
        n = s;
        break;
      }
      n = n->parent;
    }
  }
}

void LiveCpuViewSource::stampCallSites(CallStackTree* tree, const std::vector<std::int32_t>& marks) {
  if (tree == nullptr || marks.empty()) return;
  forEachPreOrder(tree, [&](CallStackTree* n) {
    const TimingStatistics* t = n->getTiming();
    if (t == nullptr) return;
    const auto mark = static_cast<std::int32_t>(t->mark.get());
    // The marks must be sorted in ascending order for the binary search. A node whose mark is
    // among them takes that mark as its call site id.
    if (std::binary_search(marks.begin(), marks.end(), mark)) n->setCallSiteId(mark);
  });
}

} // namespace mervolant
