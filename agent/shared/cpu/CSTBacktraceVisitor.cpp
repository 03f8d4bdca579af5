#include "cpu/CSTBacktraceVisitor.h"

#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/TreeMethods.h"

namespace mervolant {

CSTBacktraceVisitor::CSTBacktraceVisitor() {
  if (!recursion.ok()) {
    ulib::reportHashmapError(0);
  }
}

bool CSTBacktraceVisitor::visit(CallStackTree* node) {
  if (node == sourceRoot || node->method != method) {
    return true;
  }
  if (skipFiltered != 0 && node->parent != sourceRoot && treemethods::treeFilterState(node->method, false) != 0) {
    return true;
  }
  std::int64_t t;
  std::uint32_t c;
  if (totalTime != 0) {
    const NestedValues& nested = recursion[node];
    t = wrappingSub<std::int64_t>(node->time, nested.time);
    c = inclusiveCounts != 0 ? static_cast<std::uint32_t>(node->count - nested.count) : node->count.get();
  } else {
    t = wrappingSub<std::int64_t>(node->time, node->getChildTime(skipFiltered != 0));
    c = node->count - (inclusiveCounts != 0 ? node->getChildCount(skipFiltered != 0) : 0u);
  }
  // The callers, nearest first: the direct parent always (the source root
  // as a null method); further up the walk stops before a placeholder or the
  // source root.
  CallStackTree* current = backtraceRoot;
  for (CallStackTree* a = node->parent; a != nullptr; a = a->parent) {
    const bool atRoot = a == sourceRoot;
    if (a != node->parent && (atRoot || a->method == nullptr)) {
      break;
    }
    MethodDesc* key = atRoot ? nullptr : a->method;
    const std::uint16_t line = a->line >= SpecialLine::kLowest ? 0 : a->line;
    CallStackTree* child = current->findOrAddChild(key, line, pool);
    child->time.add(t);
    child->count.add(c);
    if (sourceNodeMap != nullptr) {
      const std::int64_t k = BacktraceSourceMap::keyOf(child);
      std::vector<CallStackTree*>* list = sourceNodeMap->get(k);
      if (list == nullptr) {
        list = new std::vector<CallStackTree*>();
        sourceNodeMap->put(k, list);
      }
      list->push_back(node);
    }
    current = child;
    if (atRoot) {
      break;
    }
  }
  return true;
}

bool CSTBacktraceVisitor::leave(CallStackTree* node) {
  if (node == sourceRoot) {
    recursion.clear();
  }
  return false;
}

namespace BacktraceHelper {

RecursiveChildrenVisitor::RecursiveChildrenVisitor(NestedValuesMap* map, MethodDesc* m, CallStackTree* root)
    : recursion(map), method(m), sourceRoot(root), open{{0, 0}} {}

bool RecursiveChildrenVisitor::visit(CallStackTree* node) {
  if (node != sourceRoot && node->method == method) {
    open.back().time = wrappingAdd<std::int64_t>(open.back().time, node->time);
    open.back().count += node->count;
    open.push_back({0, 0});
  }
  return true;
}

bool RecursiveChildrenVisitor::leave(CallStackTree* node) {
  if (node != sourceRoot && node->method == method) {
    const NestedValues nested = open.back();
    open.pop_back();
    const auto r = recursion->insert(node);
    if (r.second == ulib::kNotStored) {
      ulib::reportHashmapError(2);
    } else {
      recursion->value(r.first) = nested;
    }
  }
  return false;
}

} // namespace BacktraceHelper

void computeRecursiveChildren(CSTBacktraceVisitor& v, bool totalTime, CallStackTree* backtraceRoot,
                              CallStackTree* sourceRoot, CallStackTreePool* pool, MethodDesc* method,
                              bool inclusiveCounts, bool skipFiltered) {
  v.sourceRoot = sourceRoot;
  v.backtraceRoot = backtraceRoot;
  v.pool = pool;
  v.method = method;
  v.inclusiveCounts = inclusiveCounts ? 1 : 0;
  v.skipFiltered = skipFiltered ? 1 : 0;
  v.totalTime = totalTime ? 1 : 0;
  v.recursion.clear();
  if (totalTime) {
    BacktraceHelper::RecursiveChildrenVisitor r(&v.recursion, method, sourceRoot);
    accept(sourceRoot, r);
  }
}

} // namespace mervolant
