/*
 * Adds the figures of one call tree to a map of per-method entries, which init does not empty, so
 * several trees can add to the same map. init resets the path state and starts the walk. visit
 * charges a node to its method's entry, and leave takes the method off the path again, so
 * recursion is recognised while the outer call is still open.
 */
#include "cpu/CSTHotspotVisitor.h"

#include "core/ClassData.h"
#include "cpu/CallStackTree.h"
#include "cpu/TreeMethods.h"

namespace mervolant {

namespace {

// Pseudo-classes whose nodes are never hot spots.
bool isSkippedKind(int kind) {
  return kind == CLASS_KIND_UNRECORDED || kind == CLASS_KIND_ANNOTATION || kind == CLASS_KIND_SPLIT_FILTERED ||
         kind == CLASS_KIND_SPLIT_SCRIPT;
}

} // namespace

CSTHotspotVisitor::CSTHotspotVisitor() {
  if (!pathMethods.ok()) {
    ulib::reportHashmapError(5);
  }
}

void CSTHotspotVisitor::init(CSTHotspotVisitor& v, bool totalTimeMode, HotspotMap* map, CallStackTreePool* nodePool,
                             Hotspot** entryPool, CallStackTree* root, bool inclusive, bool skip) {
  v.totalTime = totalTimeMode ? 1 : 0;
  v.hotspots = map;
  v.pool = nodePool;
  v.freeList = entryPool;
  v.sourceRoot = root;
  v.inclusiveCounts = inclusive ? 1 : 0;
  v.skipFiltered = skip ? 1 : 0;
  v.pathMethods.clear();
  v.addedToPath.clear();
  v.totalSelfTime = 0;
  accept(root, v);
}

// A found entry keeps the root and flags it was created with; only a new one takes this run's
// settings.
Hotspot* CSTHotspotVisitor::entryFor(MethodDesc* m) {
  const std::int64_t key = HotspotMap::keyOf(m);
  Hotspot* h = hotspots->get(key);
  if (h == nullptr) {
    h = takeHotspot(*freeList);
    h->sourceRoot = sourceRoot;
    h->method = m;
    h->inclusiveCounts = inclusiveCounts;
    h->skipFiltered = skipFiltered;
    h->totalTime = totalTime;
    h->pool = pool;
    hotspots->put(key, h);
  }
  return h;
}

bool CSTHotspotVisitor::visit(CallStackTree* node) {
  // Every node gets an entry, so that leave pops in step.
  addedToPath.push_back(0);
  if (node == sourceRoot) {
    return true;
  }
  // Direct children of the root are counted even when filtered; deeper filtered nodes are passed
  // over, but their children are still visited.
  if (skipFiltered != 0 && node->parent != sourceRoot && treemethods::treeFilterState(node->method, false) != 0) {
    return true;
  }
  if (isSkippedKind(treemethods::classKind(node->method))) {
    return true;
  }
  bool outermost = true;
  if (totalTime != 0) {
    const auto r = pathMethods.insert(node->method);
    if (r.second == ulib::kNotStored) {
      ulib::reportHashmapError(6);
    } else if (r.second == ulib::kPresent) {
      outermost = false;
    } else {
      // With A(10) > B(8) > A(5) in total-time mode, only the outer A inserts its method and sets
      // this mark, so A gets 10 and not 15.
      addedToPath.back() = 1;
    }
  }
  Hotspot* h = entryFor(node->method);
  const std::int64_t childTime = node->getChildTime(skipFiltered != 0);
  const std::int64_t t = node->time;
  // Times read from a file may be anything: sums wrap instead of overflowing.
  const std::int64_t self = wrappingSub(t, childTime);
  totalSelfTime = wrappingAdd(totalSelfTime, self);
  if (outermost) {
    h->time = wrappingAdd(h->time, totalTime != 0 ? t : self);
  } else if (inclusiveCounts != 0) {
    return true;  // a nested invocation's inclusive count is in the outer one's
  }
  std::uint32_t c = node->count;
  if (inclusiveCounts != 0 && totalTime == 0) {
    c -= node->getChildCount(skipFiltered != 0);
  }
  h->count += c;
  return true;
}

bool CSTHotspotVisitor::leave(CallStackTree* node) {
  // Only the node that inserted the method may erase it; if a nested call did, the next recursion
  // would look outermost.
  if (addedToPath.back() != 0) {
    const std::uint32_t b = pathMethods.find(node->method);
    if (b != pathMethods.size()) {
      pathMethods.erase(b);
    }
  }
  addedToPath.pop_back();
  return false;
}

} // namespace mervolant
