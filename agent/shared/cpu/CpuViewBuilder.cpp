#include "cpu/CpuViewBuilder.h"

#include <algorithm>
#include <vector>

#include "core/LockMask.h"
#include "core/ProfilingSession.h"
#include "core/Selections.h"
#include "core/SessionLock.h"
#include "cpu/CSTMergeVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/CpuViewData.h"
#include "cpu/CpuViewRequest.h"
#include "cpu/CpuViewSource.h"
#include "cpu/RawId.h"
#include "cpu/ThreadData.h"
#include "cpu/TreeMethods.h"
#include "runtime/DataReader.h"

namespace mervolant {

void armMerge(CSTMergeVisitor& m, CpuViewSource& s, std::int32_t mode, std::int32_t aggregation,
              AnnotationMap* annotations, AnnotationMap* sourceAnnotations, bool fromMap, NodeSelection* selection) {
  m.arm(s.owningSession(), s.pool(), mode, aggregation);
  m.includeCallSites = true;
  m.annotations = annotations;
  m.sourceAnnotations = sourceAnnotations;
  m.annotationsFromMap = fromMap;
  m.selection = selection;
}

namespace {

std::int64_t idOf(const ThreadData* t) { return static_cast<std::int64_t>(rawId(t)); }


// The tree a thread contributes to a view: its CPU tree, or in sampling
// mode its probe-event tree for payload views; a pending reset contributes
// the empty tree (the owner may be freeing the tree's timing records).
CallStackTree* treeOf(CpuViewSource& s, ThreadData* t, bool payloadView) {
  if (t->_resetPending.load(std::memory_order_acquire)) {
    return s.emptyCallTree();
  }
  const bool probeTree = payloadView && s.owningSession()->getCpuMode() == CPU_MODE_SAMPLING;
  return probeTree ? t->_probeEventRoot : t->_cpuRoot;
}

void recycleInto(CallStackTree*& tree, CallStackTreePool* pool) {
  if (tree != nullptr) {
    tree->recycle(pool);
    tree = nullptr;
  }
}

bool specialLinesUnfiltered(CpuViewSource& s) {
  return s.owningSession()->getCpuMode() == CPU_MODE_DYNAMIC_INSTRUMENTATION;
}

// The record whose tree has the call site, in list order, or null.
ThreadData* findCallSiteThread(CpuViewSource& s, std::int32_t callSiteId) {
  for (ThreadData* t : s.threadRecords()) {
    const bool folded = s.isFolded(t);
    if (folded) {
      s.readBack(t);
    }
    CallStackTree* tree = t->_resetPending.load(std::memory_order_acquire) ? s.emptyCallTree() : t->_cpuRoot;
    const bool found = tree != nullptr && s.hasCallSite(tree, callSiteId);
    if (folded) {
      s.dropReadBack(t);
    }
    if (found) {
      return t;
    }
  }
  return nullptr;
}

// The first node of the map whose list has a call-site entry with this id.
CallStackTree* nodeWithCallSite(const AnnotationMap& map, std::int32_t callSiteId) {
  for (AnnotationMap::Enumerator e = map.enumerator(); e.hasMoreElements();) {
    AnnotationMap::Entry* entry = e.nextElement();
    for (const Annotation& a : *entry->value) {
      if (a.flag != 0 && a.id == callSiteId) {
        return reinterpret_cast<CallStackTree*>(static_cast<std::intptr_t>(entry->key));
      }
    }
  }
  return nullptr;
}

} // namespace

void mergeSelectedThreads(CpuViewSource& s, JNIEnv* env, bool modeChanged, CpuViewData& view, bool payloadView) {
  ProfilingSession* session = s.owningSession();
  CallStackTreePool* pool = s.pool();
  recycleInto(view.mergedTree, pool);
  view.mergedTree = pool->newNode();
  clearAnnotationMap(view.annotations);

  // Lock mask 12 while the thread list is walked and the live trees are
  // merged: DEAD_THREADS_LOCK (re-entered, the caller holds it) makes the
  // merge visitor ours and keeps ended threads from being folded meanwhile;
  // THREAD_LOCK keeps the thread list still and keeps a reset from being
  // requested during the merge. A reset requested earlier is applied by
  // the owning thread without a lock: it clears the pending flag with a
  // release store after its tree is reset, so a tree whose flag reads clear
  // here (acquire) is not being reset, and one whose flag is set
  // contributes the empty tree. The publication rule of CallStackTree
  // covers the nodes the owner adds meanwhile.
  SessionLock dead(session, DEAD_THREADS_LOCK, env);
  CSTMergeVisitor& merge = s.mergeVisitor();
  bool rebuild = modeChanged;
  std::int32_t foldedSelected = 0;
  std::vector<ThreadData*> selected;
  {
    SessionLock threads(session, THREAD_LOCK, env);
    // The selection holds ids from the front end: only ids of records in the
    // thread list count, so no id is ever taken for an address.
    for (ThreadData* t : s.threadRecords()) {
      if (view.threadSelection->count() == 0 || view.threadSelection->contains(idOf(t))) {
        selected.push_back(t);
      }
    }
    for (ThreadData* t : selected) {
      if (s.isDeadThread(t)) {
        ++foldedSelected;
        rebuild = rebuild || !view.mergedDeadThreads.contains(idOf(t));
        continue;
      }
      // A record whose trees were only moved to the file is read back and
      // merged like a live one.
      const bool stored = s.isFolded(t);
      if (stored) {
        s.readBack(t);
      }
      CallStackTree* tree = treeOf(s, t, payloadView);
      if (tree != nullptr) {
        armMerge(merge, s, view.threadStateMode, 0, &view.annotations, &view.annotations, false, nullptr);
        s.mergeThreadTree(t, tree, view.mergedTree);
      }
      if (stored) {
        s.dropReadBack(t);
      }
    }
  }
  // A merged dead thread that left the selection also needs the rebuild.
  rebuild = rebuild || foldedSelected != view.mergedDeadThreads.count();
  if (rebuild) {
    recycleInto(view.deadThreadsTree, pool);
    view.deadThreadsTree = pool->newNode();
    clearAnnotationMap(view.deadThreadsAnnotations);
    view.mergedDeadThreads.clear();
    for (ThreadData* t : selected) {
      if (!s.isDeadThread(t)) {
        continue;
      }
      s.readBack(t);
      CallStackTree* tree = treeOf(s, t, payloadView);
      if (tree != nullptr) {
        armMerge(merge, s, view.threadStateMode, 0, &view.deadThreadsAnnotations, &view.deadThreadsAnnotations, false,
                 nullptr);
        merge.mergeInto(tree, view.deadThreadsTree);
      }
      s.dropReadBack(t);
      view.mergedDeadThreads.add(idOf(t));
    }
  }
  if (view.deadThreadsTree != nullptr) {
    // The dead-threads tree was merged with the view's mode already: its
    // node times are the times of that state. Merged once more with that
    // mode, only the state times of its nodes would count, and there are
    // none: it goes in as it is (mode 1 takes the node times).
    armMerge(merge, s, MODE_RUNNABLE, 0, &view.annotations, &view.deadThreadsAnnotations, true, nullptr);
    merge.mergeInto(view.deadThreadsTree, view.mergedTree);
  }
  if (!payloadView) {
    view.mergedTree->collapseFiltered(pool, nullptr, specialLinesUnfiltered(s),
                                      session->getCpuMode() == CPU_MODE_SAMPLING);
  }
}

int buildViewTree(CpuViewSource& s, DataReader& reader, JNIEnv* env, CpuViewData& view, bool payloadView,
                  bool* callSiteGiven, ThreadData** thread) {
  ProfilingSession* session = s.owningSession();
  CallStackTreePool* pool = s.pool();
  CpuViewRequest request;
  readCpuViewRequest(request, reader, pool, session->_classSession);

  const std::int32_t previousLevel = view.aggregationLevel;
  view.aggregationLevel = request.aggregationLevel;
  auto* selection = new IntHashSet(0.75f);
  for (std::uint64_t id : request.threadIds) {
    selection->add(static_cast<std::int64_t>(id));
  }
  recycleInto(view.openNodesTree, pool);
  view.openNodesTree = request.openNodesTree;
  request.openNodesTree = nullptr;

  CallStackTree*& selected = s.selectedNode();
  if (callSiteGiven != nullptr) {
    *callSiteGiven = request.callSiteId != 0;
  }
  ThreadData* found = nullptr;
  if (request.callSiteId != 0) {
    selected = nullptr;
    if (session->isThreadResolvedCallSites()) {
      SessionLock lock(session, DEAD_THREADS_LOCK | THREAD_LOCK, env);
      found = findCallSiteThread(s, request.callSiteId);
      if (found != nullptr) {
        selection->add(idOf(found));
      }
    }
  }
  if (thread != nullptr) {
    *thread = found;
  }
  view.timeThreshold = 0;
  const std::int32_t previousMode = view.threadStateMode;
  {
    // The fold of ended threads reads the mode and the selection under
    // this lock.
    SessionLock dead(session, DEAD_THREADS_LOCK, env);
    view.threadStateMode = request.threadStateMode;
    delete view.threadSelection;
    view.threadSelection = selection;
    mergeSelectedThreads(s, env, previousMode != request.threadStateMode, view, payloadView);
  }
  if (view.levelTree != nullptr) {
    s.removeMarks(view.levelTree, view.annotations);
    recycleInto(view.levelTree, pool);
  }
  if (!payloadView) {
    if (request.targetMethod != 0) {
      selected = nullptr;
    } else if (request.callSiteId != 0) {
      selected = nodeWithCallSite(view.annotations, request.callSiteId);
    } else if (previousLevel == view.aggregationLevel) {
      selected = nullptr;
    } else {
      selected = findSourceNodeByViewPath(previousLevel, request.oldSelectionPath, view.mergedTree, &request.selection,
                                          session, pool, view.threadStateMode);
    }
  }
  int result = 0;
  if (view.aggregationLevel == 0 && !treemethods::hasEntries(&request.selection)) {
    view.viewTree = view.mergedTree;
  } else {
    view.levelTree = pool->newNode();
    CSTMergeVisitor& merge = s.mergeVisitor();
    CSTMergeVisitor::NodeMap sourceToTarget(11, 0.75f);
    SessionLock dead(session, DEAD_THREADS_LOCK, env);
    armMerge(merge, s, MODE_RUNNABLE, view.aggregationLevel, &view.annotations, &view.annotations, true,
             treemethods::hasEntries(&request.selection) ? &request.selection : nullptr);
    const bool track = !payloadView && selected != nullptr;
    if (track) {
      merge.sourceToTarget = &sourceToTarget;
    }
    merge.mergeInto(view.mergedTree, view.levelTree);
    merge.sourceToTarget = nullptr;
    if (track) {
      selected = sourceToTarget.get(CSTMergeVisitor::NodeMap::keyOf(selected));
    }
    view.viewTree = view.levelTree;
    result = merge.replacedNodes;
  }
  if (view.aggregationLevel == 3) {
    view.viewTree->collapseFiltered(pool, nullptr, specialLinesUnfiltered(s), false);
  }
  const bool subtractCounts = view.threadStateMode != MODE_RUNNABLE && view.threadStateMode != MODE_ALL_STATES;
  removeRequestedNodes(request.removal, view.viewTree, pool, subtractCounts);
  if (!payloadView && request.targetMethod != 0) {
    recycleInto(view.openNodesTree, pool);
    view.openNodesTree = s.findOpenNodes(view.viewTree, request.targetMethod);
  }
  return result;
}

void mergeAllThreads(CpuViewSource& s, DataReader& reader, CpuViewData& view) {
  const std::int32_t n = reader.readInt();
  if (reader.isFailed() || n < 1 || !acceptSelectionCount(reader, n)) {
    return;
  }
  std::vector<std::int32_t> marks;
  for (std::int32_t i = 0; i < n && !reader.isFailed(); ++i) {
    marks.push_back(reader.readInt());
  }
  std::sort(marks.begin(), marks.end());
  marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
  CallStackTreePool* pool = s.pool();
  recycleInto(view.mergedTree, pool);
  view.mergedTree = pool->newNode();
  clearAnnotationMap(view.annotations);
  CSTMergeVisitor& merge = s.mergeVisitor();
  for (ThreadData* t : s.threadRecords()) {
    const bool folded = s.isFolded(t);
    if (folded) {
      s.readBack(t);
    }
    CallStackTree* tree = treeOf(s, t, false);
    if (tree != nullptr) {
      s.stampCallSites(tree, marks);
      armMerge(merge, s, view.threadStateMode, 0, &view.annotations, &view.annotations, false, nullptr);
      merge.mergeInto(tree, view.mergedTree);
    }
    if (folded && t->_deadFileOffset != -1) {
      s.writeBack(t);
    }
  }
  view.mergedTree->collapseFiltered(pool, nullptr, specialLinesUnfiltered(s), true);
  view.viewTree = view.mergedTree;
}

} // namespace mervolant
