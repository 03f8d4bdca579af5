// The node operations that look through filtered children.
#include <vector>

#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "core/ClassData.h"
#include "cpu/TreeMethods.h"

namespace mervolant {

namespace {

// The filter state with class folding, the line test and the provider:
// special lines count as shown with specialUnfiltered; the provider's 0
// leaves the state, 3 means shown, any other answer replaces it.
int stateOf(const MethodDesc* m, std::uint16_t relevantLine, ViewFilterProvider* provider, bool specialUnfiltered) {
  int s = treemethods::treeFilterState(m, true);
  if (specialUnfiltered && SpecialLine::isSpecial(relevantLine)) {
    s = 0;
  }
  if (provider != nullptr) {
    int p = treemethods::providerState(provider, m);
    if (p == 3) {
      s = 0;
    } else if (p != 0) {
      s = p;
    }
  }
  return s;
}

bool hasData(const CallStackTree* n) {
  if (n->time > 0 || n->count > 0) {
    return true;
  }
  const TimingStatistics* t = n->getTiming();
  return t != nullptr && t->hasValues();
}

// The sum of the children's times or counts, looking through placeholders
// and filtered children. Iterative: the subtrees still to sum are kept on a
// stack, which allocates only when there is one (this runs for every node
// of a hot-spot collection).
template <class Value>
Value childSum(const CallStackTree* node, bool throughFiltered, Value (*valueOf)(const CallStackTree*)) {
  Value sum = 0;
  std::vector<const CallStackTree*> todo;
  const CallStackTree* n = node;
  for (;;) {
    for (const CallStackTree* c = n->getFirstChild(); c != nullptr; c = c->getNextSibling()) {
      if (throughFiltered && (c->method == nullptr || treemethods::treeFilterState(c->method, false) != 0)) {
        todo.push_back(c);
      } else {
        sum = wrappingAdd<Value>(sum, valueOf(c));
      }
    }
    if (todo.empty()) {
      return sum;
    }
    n = todo.back();
    todo.pop_back();
  }
}

} // namespace

std::int64_t CallStackTree::getChildTime(bool throughFiltered) const {
  return childSum<std::int64_t>(this, throughFiltered, [](const CallStackTree* c) { return c->time.get(); });
}

std::uint32_t CallStackTree::getChildCount(bool throughFiltered) const {
  return childSum<std::uint32_t>(this, throughFiltered, [](const CallStackTree* c) { return c->count.get(); });
}

bool CallStackTree::hasVisibleDescendant(ViewFilterProvider* provider, bool specialUnfiltered, bool requireValues,
                                         bool checkTiming, bool acceptFiltered) const {
  // The answer is an "any" over the subtree, so the subtrees still to search
  // are kept on a stack (with the acceptFiltered they are searched with)
  // instead of recursing.
  struct Pending {
    const CallStackTree* node;
    bool acceptFiltered;
  };
  std::vector<Pending> todo{{this, acceptFiltered}};
  while (!todo.empty()) {
    Pending p = todo.back();
    todo.pop_back();
    for (const CallStackTree* c = p.node->getFirstChild(); c != nullptr; c = c->getNextSibling()) {
      int s = stateOf(c->method, p.node->line, provider, specialUnfiltered);
      if (s != 0 && !(s == 1 && p.acceptFiltered)) {
        todo.push_back({c, false});
        continue;
      }
      if (!requireValues || c->time > 0 || c->count > 0) {
        return true;
      }
      const TimingStatistics* t = c->getTiming();
      if (checkTiming && t != nullptr && t->hasValues()) {
        return true;
      }
      todo.push_back({c, true});
    }
  }
  return false;
}

void CallStackTree::collapseFiltered(CallStackTreePool* pool, ViewFilterProvider* provider, bool specialUnfiltered,
                                     bool addPlaceholder) {
  std::int64_t timeSum = 0;
  std::uint32_t countSum = 0;
  CallStackTree* previousKept = nullptr;
  CallStackTree* c = getFirstChild();
  while (c != nullptr) {
    CallStackTree* next = c->getNextSibling();
    bool keep = false;
    if (c->method != nullptr) {
      keep = stateOf(c->method, c->line, provider, specialUnfiltered) == 0;
      for (const CallStackTree* g = c->getFirstChild(); g != nullptr && !keep; g = g->getNextSibling()) {
        bool shown = stateOf(g->method, c->line, provider, specialUnfiltered) == 0;
        keep = (shown && hasData(g)) || g->hasVisibleDescendant(provider, specialUnfiltered, true, true, shown);
      }
    }
    if (keep) {
      previousKept = c;
    } else {
      if (previousKept != nullptr) {
        previousKept->nextSibling.store(next, std::memory_order_release);
      } else {
        firstChild.store(next, std::memory_order_release);
      }
      if (treemethods::classKind(c->method) != CLASS_KIND_UNRECORDED) {
        timeSum += c->time;
        countSum += c->count;
      }
      c->recycle(pool);
    }
    c = next;
  }
  if (addPlaceholder) {
    CallStackTree* placeholder = addChild(nullptr, 0, pool);
    placeholder->time = timeSum;
    placeholder->count = countSum;
  }
}

} // namespace mervolant
