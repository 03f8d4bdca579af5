/*
 * Drives the tree visitors and implements the copying and clearing ones. accept keeps its own
 * stack of open nodes, pairs each visit with one leave, even when visit refuses the node, and
 * unlinks children as leave demands. Visitors may therefore keep stacks or a moving target in step
 * with the walk.
 */
#include "cpu/CSTVisitor.h"

#include <vector>

#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"

namespace mervolant {

bool CSTVisitor::leave(CallStackTree*) { return false; }

namespace {

// One open node of the traversal: the previous kept child, and the saved
// next child to accept.
struct AcceptFrame {
  CallStackTree* node;
  CallStackTree* previousKept;
  CallStackTree* next;
};

// The answer of a child's accept, seen from its parent.
void childDone(AcceptFrame& f, CallStackTree* child, bool unlink) {
  // In a list a, b, c where b is unlinked, a is linked to c and stays the previous kept child; if
  // c goes too, a ends the list.
  if (!unlink) {
    f.previousKept = child;
  } else if (f.previousKept != nullptr) {
    f.previousKept->nextSibling.store(f.next, std::memory_order_release);
  } else {
    f.node->firstChild.store(f.next, std::memory_order_release);
  }
}

} // namespace

bool accept(CallStackTree* node, CSTVisitor& visitor) {
  if (!visitor.visit(node)) {
    return visitor.leave(node);
  }
  std::vector<AcceptFrame> open;
  open.reserve(64);
  open.push_back({node, nullptr, node->getFirstChild()});
  for (;;) {
    AcceptFrame& f = open.back();
    if (f.next != nullptr) {
      CallStackTree* child = f.next;
      // Read before the visit, since leave may hand the child to the visitor. f must not be used
      // after the push below, which can move the frames.
      f.next = child->getNextSibling();
      if (visitor.visit(child)) {
        open.push_back({child, nullptr, child->getFirstChild()});
      } else {
        childDone(f, child, visitor.leave(child));
      }
      continue;
    }
    CallStackTree* done = f.node;
    open.pop_back();
    bool unlink = visitor.leave(done);
    if (open.empty()) {
      return unlink;
    }
    childDone(open.back(), done, unlink);
  }
}

bool CopyVisitor::visit(CallStackTree* node) {
  CallStackTree* copy;
  if (rootCopy == nullptr) {
    copy = pool->newNode();
    copy->method = node->method;
    copy->line = node->line;
    rootCopy = copy;
  } else {
    // Only the root copy is created unlinked; the final leave thus sets currentTarget to that
    // copy's parent.
    copy = currentTarget->addChild(node->method, node->line, pool);
  }
  if (!valuesOff) {
    copy->copyValues(node);
  }
  if (node == markedSource) {
    markedCopy = copy;
  }
  currentTarget = copy;
  return true;
}

bool CopyVisitor::leave(CallStackTree*) {
  currentTarget = currentTarget->parent;
  return false;
}

bool CSTClearVisitor::visit(CallStackTree* node) {
  node->time = 0;
  node->count = 0;
  TimingStatistics* t = node->getTiming();
  if (t != nullptr) {
    t->clearValues();
    if (clearAnnotations) {
      t->mark = 0;
      t->callSiteId = 0;
    } else if (t->callSiteId > 0) {
      t->callSiteId = -t->callSiteId;
    }
  }
  return true;
}

} // namespace mervolant
