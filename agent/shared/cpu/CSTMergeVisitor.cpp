/*
 * Folds source call trees into a target tree while walking them, and finds the source node behind
 * a node of such a merged view. In the main visitor, visit moves currentTarget down to the node
 * that receives a source node, or leaves it in place when the node folds, and pushes the result.
 * leave adds the values, fills the node maps and annotations, pops that result and steps back up
 * only if visit had moved. Target and result stack therefore have to stay in step. A simpler
 * visitor copies runs unfiltered, and helpers total state times and copy root paths.
 */
#include "cpu/CSTMergeVisitor.h"

#include <cstring>

#include "core/ProfilingSession.h"
#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "core/ClassData.h"
#include "cpu/TreeMethods.h"

namespace mervolant {

namespace tm = treemethods;

namespace {

bool startsWith(const char* text, const char* prefix) {
  return text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Nodes that fail this test skip the filter in nodeState and always count as shown.
bool hasRealMethod(const MethodDesc* m) {
  int kind = tm::classKind(m);
  return kind >= 0 && kind != CLASS_KIND_UNRECORDED;
}

std::int64_t blockedTimeOf(const CallStackTree* n) {
  const TimingStatistics* t = n->getTiming();
  return t != nullptr ? t->blockedTime.get() : 0;
}

// The node test of merging: 0 shown, 1 filtered, anything else folded.
int nodeState(const CallStackTree* n, std::uint16_t line, bool dynamic, ViewFilterProvider* provider) {
  if (!hasRealMethod(n->method)) {
    return 0;
  }
  return tm::viewFilterState(n->method, dynamic, provider, SpecialLine::isSpecial(line));
}

} // namespace

// The null sourceRoot makes the first visited node stand for targetRoot instead of becoming its
// child. results_ and the significance watermark need no reset, since a finished walk has brought
// both back to zero.
void CSTMergeVisitor::mergeInto(CallStackTree* source, CallStackTree* targetRoot) {
  currentTarget = targetRoot;
  sourceRoot = nullptr;
  accept(source, *this);
}

// Leaves currentTarget and sourceRoot alone; mergeInto sets them for each tree.
void CSTMergeVisitor::arm(ProfilingSession* owner, CallStackTreePool* nodePool, std::int32_t threadStateMode,
                          std::int32_t aggregationLevel) {
  markedSource = nullptr;
  markedTarget = nullptr;
  pool = nodePool;
  provider = nullptr;
  mode = threadStateMode;
  aggregation = aggregationLevel;
  moveAnnotations = false;
  allUrls = owner->isAllUrls();
  dynamicInstrumentation = owner->getCpuMode() == CPU_MODE_DYNAMIC_INSTRUMENTATION;
  includeCallSites = false;
  exceptionalComparisonType = threadStateMode;
  replacedNodes = 0;
  annotations = nullptr;
  sourceAnnotations = nullptr;
  annotationsFromMap = false;
  sourceToTarget = nullptr;
  targetToSource = nullptr;
  targetToSources = nullptr;
  session = owner;
  selection = nullptr;
}

bool CSTMergeVisitor::visit(CallStackTree* node) {
  if (node == nullptr || currentTarget == nullptr) {
    return false;
  }
  Result result = MOVED;
  // The root's result stays MOVED, so leave finally steps to the target root's parent.
  // currentTarget must be set again before another source tree is accepted.
  if (sourceRoot == nullptr) {
    sourceRoot = node;  // the target root stands for it
  } else {
    result = placeNode(node);
  }
  // When the marked node was folded, this is the node it folded into.
  if (node == markedSource) {
    markedTarget = currentTarget;
  }
  results_.push_back(result);
  return true;
}

// Decides where a node goes and moves currentTarget there. STAYED leaves currentTarget as it is,
// so the node's children are placed below the same target as the node itself would have been.
CSTMergeVisitor::Result CSTMergeVisitor::placeNode(CallStackTree* node) {
  MethodDesc* m = node->method;
  const MethodDesc* p = node->parent != nullptr ? node->parent->method : nullptr;
  const bool real = hasRealMethod(m);
  const int kind = tm::classKind(m);
  const std::uint16_t line = aggregation == 0 || tm::isSpecialClassKind(kind) ? node->line : 0;

  // The parent test.
  bool parentShown = true;
  if (p != nullptr) {
    int ps = tm::strictFilterState(p, dynamicInstrumentation);
    // A provider overrules the strict filter: answer 3 forces the parent to shown, 0 leaves the
    // strict result standing, and any other answer replaces it.
    if (provider != nullptr) {
      int answer = tm::providerState(provider, p);
      if (answer == 3) {
        ps = 0;
      } else if (answer != 0) {
        ps = answer;
      }
    }
    int parentKind = tm::classKind(p);
    const char* parentName = tm::name(p);
    if (ps != 0) {
      // These special parents count as not shown although they passed the filter, so a filtered
      // child folds instead of getting a node of its own.
      parentShown = false;
    } else if (parentKind == CLASS_KIND_ANNOTATION && !startsWith(parentName, "R1:") &&
               !startsWith(parentName, "C1:")) {
      parentShown = false;
    } else if (parentKind == CLASS_KIND_SPLIT_FILTERED || parentKind == CLASS_KIND_SPLIT_SCRIPT) {
      parentShown = false;
    }
  }

  // The node test: anything but shown, or filtered below a shown parent,
  // folds the node into the current target.
  int state = nodeState(node, line, dynamicInstrumentation, provider);
  // For shown A > filtered F > filtered G > shown B, F gets a node because A is shown, G folds
  // into it because its parent F is filtered, and B becomes a child of F's node.
  if (!(state == 0 || (state == 1 && parentShown))) {
    return STAYED;
  }

  // The target method.
  MethodDesc* target = m;
  // A filtered node at the top with nothing visible below it loses its method, so such nodes with
  // the same target line gather in one methodless child.
  bool placeholder = p == nullptr && state != 0 &&
                     !node->hasVisibleDescendant(provider, dynamicInstrumentation, false, false, false);
  if (placeholder) {
    target = nullptr;
  } else if (aggregation != 0 && real && kind < static_cast<int>(CLASS_KIND_ANNOTATION)) {
    // Level 3 folds methods of kind 0 into the caller and raises the remaining ordinary kinds to
    // class level, as level 1 does for all of them.
    if (aggregation == 2) {
      target = tm::packageLevelMethod(m);
    } else if (aggregation == 3 && kind == 0) {
      return STAYED;
    } else {
      target = tm::classLevelMethod(m);
    }
  }

  // Special classes stay only when one of their children keeps them.
  if (!placeholder && !allUrls && real &&
      (kind == CLASS_KIND_ANNOTATION || kind == CLASS_KIND_SPLIT_FILTERED || kind == CLASS_KIND_SPLIT_SCRIPT)) {
    // A special node without children is never kept, because the loop body does not run for it.
    bool kept = false;
    for (const CallStackTree* c = node->getFirstChild(); c != nullptr && !kept; c = c->getNextSibling()) {
      kept = (SpecialLine::isSpecial(node->line) && dynamicInstrumentation) ||
             nodeState(c, c->line, dynamicInstrumentation, provider) == 0 ||
             c->hasVisibleDescendant(nullptr, dynamicInstrumentation, false, false, false);
    }
    if (!kept) {
      return STAYED;
    }
  }

  // Exceptional slots.
  if (target != nullptr && SpecialLine::isSlot(line) && !tm::containsMethod(selection, target)) {
    return takeExceptionalSlot(node, target);
  }

  // When A.x calls A.y in a class view, both map to A. Folding avoids a node A below A, and no
  // time is lost because a node's time already includes its callees.
  if (aggregation != 0 && target == currentTarget->method) {
    return STAYED;
  }
  // A slot line gets this far only for a selected method or a methodless target; it then joins the
  // other runs instead of competing for a slot.
  std::uint16_t targetLine = SpecialLine::isSlot(line) ? SpecialLine::kOtherRuns : line;
  Result result = MOVED;
  if (target != nullptr && tm::hasSpecialEntries(selection) && tm::isSpecialClassKind(tm::classKind(target))) {
    MethodDesc* r = tm::replacement(selection, tm::classKind(target), targetLine);
    if (r != nullptr) {
      result = r != target ? REPLACED : MOVED;
      target = r;
    }
  }
  currentTarget = currentTarget->findOrAddChild(target, targetLine, pool);
  return result;
}

// Keeps the longest runs in up to cap slots, whose lines count down from kFirstSlot. With cap 3,
// ranks 40, 20 and 30 and a new run of 35, the run of 20 is evicted. A new run of 10 beats none
// and goes to the other runs. An equal rank does not evict, so the earlier run stays.
CSTMergeVisitor::Result CSTMergeVisitor::takeExceptionalSlot(CallStackTree* node, MethodDesc* target) {
  const std::int32_t timeType = session != nullptr ? session->getExceptionalTimeType() : 4;
  const std::int32_t cap = session != nullptr ? session->getExceptionalCap() : 5;
  const bool sameType = timeType == exceptionalComparisonType;
  const std::int64_t v = provider == nullptr ? getTreeTime(node, timeType)
                         : sameType          ? node->time.get()
                                             : blockedTimeOf(node);
  CallStackTree* slot = nullptr;
  bool existing = false;
  if (cap >= 1) {
    std::int64_t best = 0;
    for (int i = 0; i < cap && SpecialLine::kFirstSlot - i >= SpecialLine::kLowest; ++i) {
      auto slotLine = static_cast<std::uint16_t>(SpecialLine::kFirstSlot - i);
      CallStackTree* s = currentTarget->findChild(target, slotLine);
      // A free slot ends the search and overrides a weaker occupied one found before it, so
      // nothing is evicted while there is room.
      if (s == nullptr) {
        slot = currentTarget->addChild(target, slotLine, pool);
        existing = false;
        break;
      }
      std::int64_t rank = sameType ? s->time.get() : blockedTimeOf(s);
      if (rank < v && (!existing || rank < best)) {
        slot = s;
        best = rank;
        existing = true;
      }
    }
  }
  if (slot == nullptr) {
    currentTarget = currentTarget->findOrAddChild(target, SpecialLine::kOtherRuns, pool);
    return MOVED;
  }
  if (existing) {
    // The evicted run moves into the node of the other runs; the slot is
    // cleared and reused.
    CallStackTree* others = currentTarget->findOrAddChild(target, SpecialLine::kOtherRuns, pool);
    // The nested visitor keeps its default mode and aggregation 0: the slot's nodes already hold
    // merged values, so their time and count are added as they are. Both annotation maps are the
    // same one, and lists move from the slot's nodes to those of the other runs.
    CSTMergeVisitor nested;
    nested.pool = pool;
    nested.session = session;
    nested.allUrls = allUrls;
    nested.annotations = annotations;
    nested.sourceAnnotations = annotations;
    nested.moveAnnotations = true;
    nested.annotationsFromMap = true;
    nested.mergeInto(slot, others);
    // Has to follow the merge, which reads these values. The slot's child nodes remain with zero
    // values, and marks go too because their lists now belong to the other nodes.
    CSTClearVisitor clear(true);
    accept(slot, clear);
  }
  // When ranking uses another time type than the merge, the slot's blockedTime holds its rank for
  // later comparisons, since its time field then means something else.
  if (!sameType) {
    slot->timingRecord()->blockedTime = v;
  }
  currentTarget = slot;
  return MOVED;
}

// State times are recorded per node, so they are added to currentTarget even when the node was
// folded. The node's own time includes its subtree and is added only when the node was placed,
// otherwise it would count twice.
bool CSTMergeVisitor::leave(CallStackTree* node) {
  if (node == nullptr || results_.empty()) {
    return false;
  }
  bool significant = false;
  const TimingStatistics* t = node->getTiming();
  if (t != nullptr) {
    std::int64_t added = 0;
    bool positive = false;
    switch (mode) {
      case MODE_WAITING:
        added = t->waitingTime;
        currentTarget->addCount(t->waitingCount, true);
        break;
      case MODE_BLOCKED:
        added = t->blockedTime;
        currentTarget->addCount(t->blockedCount, true);
        break;
      case MODE_NET_IO:
        added = t->netIoTime;
        currentTarget->addCount(t->netIoCount, true);
        break;
      case MODE_ALL_STATES:
        added = wrappingAdd<std::int64_t>(wrappingAdd<std::int64_t>(t->waitingTime, t->blockedTime), t->netIoTime);
        // Tested one by one, because the wrapped sum may come out negative although a part is
        // positive.
        positive = t->waitingTime > 0 || t->blockedTime > 0 || t->netIoTime > 0;
        break;
      default:
        break;
    }
    if (mode == MODE_WAITING || mode == MODE_BLOCKED || mode == MODE_NET_IO || mode == MODE_ALL_STATES) {
      currentTarget->addTime(added, true);
      positive = positive || added > 0;
    }
    currentTarget->addFlags(t->flags);
    if (positive) {
      significant = true;
      // Marks this node and all its open ancestors at once. With 4 open nodes the mark becomes 4;
      // leaving the deepest (depth 3) lowers it to 3, its parent then lowers it to 2. A sibling
      // opened later at depth 3 is not below the mark and starts clear.
      significantBelow_ = results_.size();
    }
  }
  if (mode == MODE_RUNNABLE || mode == MODE_ALL_STATES) {
    if (node->time > 0) {
      significant = true;
    }
    if (includeCallSites && dynamicInstrumentation && node->count != 0 && t != nullptr && t->callSiteId > 0) {
      significant = true;
    }
  }
  // Pop the node's significance bit.
  std::size_t depth = results_.size() - 1;
  if (depth < significantBelow_) {
    significant = true;
    significantBelow_ = depth;
  }

  // The maps and annotate need the target that received this node, so they run before the step
  // back up.
  if (sourceToTarget != nullptr) {
    sourceToTarget->put(NodeMap::keyOf(node), currentTarget);
  }
  // Folded nodes are left before the node whose target they joined, so the entry that remains is
  // the topmost source node.
  if (targetToSource != nullptr) {
    targetToSource->put(NodeMap::keyOf(currentTarget), node);
  }
  // The lists created here are not deleted by this visitor.
  if (targetToSources != nullptr) {
    std::vector<CallStackTree*>* list = targetToSources->get(NodeListMap::keyOf(currentTarget));
    if (list == nullptr) {
      list = new std::vector<CallStackTree*>();
      targetToSources->put(NodeListMap::keyOf(currentTarget), list);
    }
    list->push_back(node);
  }
  annotate(node, significant);

  Result result = static_cast<Result>(results_.back());
  results_.pop_back();
  if (result != STAYED) {
    if (mode == MODE_RUNNABLE || mode == MODE_ALL_STATES) {
      currentTarget->addTime(node->time, false);
      currentTarget->addCount(node->count, false);
    }
    if (result == REPLACED && (node->time > 0 || node->count != 0)) {
      ++replacedNodes;
    }
    currentTarget = currentTarget->parent;
  }
  return false;
}

void CSTMergeVisitor::annotate(CallStackTree* node, bool significant) {
  const TimingStatistics* t = node->getTiming();
  if (annotations == nullptr || t == nullptr) {
    return;
  }
  const std::uint32_t mark = t->mark;
  const std::int32_t callSite = t->callSiteId;
  if (mark == 0 && !(significant && callSite > 0)) {
    return;
  }
  // These values tell readers of the target that its annotations are in the map. The nonzero mark
  // also gets the node past the test above when this target is itself merged later.
  currentTarget->setMark(0xFFFFFFFFu);
  currentTarget->setCallSiteId(-1);
  AnnotationList* list = annotations->get(AnnotationMap::keyOf(currentTarget));
  if (list == nullptr) {
    list = new AnnotationList();
    annotations->put(AnnotationMap::keyOf(currentTarget), list);
  }
  if (!annotationsFromMap) {
    if (mark != 0) {
      addAnnotation(*list, {0, static_cast<std::int32_t>(mark)});
    }
    if (callSite > 0) {
      addAnnotation(*list, {1, callSite});
    }
    return;
  }
  if (sourceAnnotations == nullptr) {
    return;
  }
  const std::int64_t key = AnnotationMap::keyOf(node);
  AnnotationList* from = moveAnnotations ? sourceAnnotations->remove(key) : sourceAnnotations->get(key);
  // The second test prevents appending to the list that is being read.
  if (from == nullptr || from == list) {
    return;
  }
  for (const Annotation& a : *from) {
    addAnnotation(*list, a);
  }
  // A moved list was taken out of its map, so nothing else would free it.
  if (moveAnnotations) {
    delete from;
  }
}

// Nodes without a method are refused together with their subtree.
bool CSTExceptionalMergeVisitor::visit(CallStackTree* node) {
  if (node == nullptr || node->method == nullptr || currentTarget == nullptr) {
    return false;
  }
  if (sourceRoot == nullptr) {
    sourceRoot = node;
  } else {
    currentTarget = currentTarget->findOrAddChild(node->method, node->line, pool);
  }
  currentTarget->addTime(node->time, false);
  currentTarget->addCount(node->count, false);
  const TimingStatistics* t = node->getTiming();
  if (t != nullptr) {
    if (t->mark != 0) {
      std::uint32_t newMark = assignCallSiteMark(env, currentTarget, session);
      marks.emplace_back(t->mark.get(), newMark);
    }
    currentTarget->addWaitingTime(t->waitingTime, t->waitingCount);
    currentTarget->addBlockedTime(t->blockedTime, t->blockedCount);
    currentTarget->addNetIoTime(t->netIoTime, t->netIoCount);
    currentTarget->addFlags(t->flags);
  }
  return true;
}

// The source root is skipped because visit did not descend for it, so currentTarget ends where it
// started.
bool CSTExceptionalMergeVisitor::leave(CallStackTree* node) {
  // Only the nodes that visit followed move the target back up.
  if (node == sourceRoot || node == nullptr || node->method == nullptr || currentTarget == nullptr) {
    return false;
  }
  currentTarget = currentTarget->parent;
  return false;
}

bool CSTCountMonitorTimeValuesVisitor::visit(CallStackTree* node) {
  const TimingStatistics* t = node->getTiming();
  if (t != nullptr) {
    switch (mode) {
      case MODE_WAITING:
        sum = wrappingAdd<std::int64_t>(sum, t->waitingTime);
        break;
      case MODE_BLOCKED:
        sum = wrappingAdd<std::int64_t>(sum, t->blockedTime);
        break;
      case MODE_ALL_STATES:
        sum = wrappingAdd<std::int64_t>(
            sum, wrappingAdd<std::int64_t>(wrappingAdd<std::int64_t>(t->waitingTime, t->blockedTime), t->netIoTime));
        break;
      case MODE_NET_IO:
        sum = wrappingAdd<std::int64_t>(sum, t->netIoTime);
        break;
      default:
        break;
    }
  }
  return true;
}

// A node's time covers its subtree but state times do not. With time 10, own blocked time 2 and a
// child's waiting time 3, mode 4 gives 10 + 2 + 3 = 15.
std::int64_t getTreeTime(CallStackTree* node, std::int32_t mode) {
  if (mode == MODE_RUNNABLE) {
    return node->time;
  }
  CSTCountMonitorTimeValuesVisitor v(mode);
  accept(node, v);
  return mode == MODE_ALL_STATES ? wrappingAdd<std::int64_t>(v.sum, node->time) : v.sum;
}

// path is appended to and then replayed whole from its end, top ancestor first, so it should come
// in empty. With an empty path the target root itself is returned.
CallStackTree* copyRootPath(std::vector<CallStackTree*>& path, CallStackTree* node, CallStackTree* targetRoot,
                            CallStackTreePool* pool) {
  for (CallStackTree* n = node; n != nullptr && n->method != nullptr; n = n->parent) {
    path.push_back(n);
  }
  if (targetRoot == nullptr) {
    return nullptr;
  }
  CallStackTree* t = targetRoot;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    t = t->findOrAddChild((*it)->method, (*it)->line, pool);
  }
  return t;
}

} // namespace mervolant

namespace mervolant {

CallStackTree* findSourceNodeByViewPath(std::int32_t aggregation, const std::vector<ViewPathLevel>& path,
                                        CallStackTree* sourceRoot, NodeSelection* selection,
                                        ProfilingSession* session, CallStackTreePool* pool,
                                        std::int32_t comparisonType) {
  const bool withSelection = tm::hasEntries(selection);
  CallStackTree* temporary = nullptr;
  CSTMergeVisitor::NodeMap targetToSource;
  if (sourceRoot != nullptr && (aggregation != 0 || tm::classFiltersHaveEntries(session) || withSelection)) {
    temporary = pool->newNode();
    CSTMergeVisitor merge;
    merge.pool = pool;
    merge.mode = MODE_RUNNABLE;
    merge.aggregation = aggregation;
    merge.provider = tm::defaultProvider();
    merge.allUrls = session->isAllUrls();
    merge.dynamicInstrumentation = session->getCpuMode() == CPU_MODE_DYNAMIC_INSTRUMENTATION;
    merge.includeCallSites = true;
    merge.exceptionalComparisonType = comparisonType == -1 ? merge.mode : comparisonType;
    merge.selection = withSelection ? selection : nullptr;
    merge.session = session;
    merge.targetToSource = &targetToSource;
    merge.mergeInto(sourceRoot, temporary);
  }
  // An empty path designates the root; a level without a match ends in null.
  CallStackTree* n = temporary != nullptr ? temporary : sourceRoot;
  for (const ViewPathLevel& level : path) {
    if (n == nullptr) {
      break;
    }
    n = n->findChildByRawId(level.methodId, level.line);
  }
  if (temporary != nullptr) {
    // The lookup comes before recycling because n is a node of the temporary tree. The result
    // belongs to the source tree and outlives it.
    n = n != nullptr ? targetToSource.get(CSTMergeVisitor::NodeMap::keyOf(n)) : nullptr;
    temporary->recycle(pool);
  }
  return n;
}

} // namespace mervolant
