#pragma once
// Iterative walks over call trees. Trees are thousands of levels deep and
// some walks run on threads the JVM lends with small stacks, so nothing here
// recurses: the walks follow child, sibling and parent links (the parent link
// of every node is the node whose child list holds it).

#include "cpu/CallStackTree.h"

namespace mervolant {

// f(node) on the subtree of root in pre-order, children in list order.
template <class Node, class F>
void forEachPreOrder(Node* root, F f) {
  Node* n = root;
  for (;;) {
    f(n);
    Node* c = n->getFirstChild();
    if (c != nullptr) {
      n = c;
      continue;
    }
    for (;;) {
      if (n == root) {
        return;
      }
      Node* s = n->getNextSibling();
      if (s != nullptr) {
        n = s;
        break;
      }
      n = n->parent;
    }
  }
}

// enter(node) before and leave(node) after each node's children (in list
// order) over the subtree of root.
template <class Node, class Enter, class Leave>
void walkEnterLeave(Node* root, Enter enter, Leave leave) {
  Node* n = root;
  enter(n);
  for (;;) {
    Node* c = n->getFirstChild();
    if (c != nullptr) {
      n = c;
      enter(n);
      continue;
    }
    for (;;) {
      leave(n);
      if (n == root) {
        return;
      }
      Node* s = n->getNextSibling();
      if (s != nullptr) {
        n = s;
        enter(n);
        break;
      }
      n = n->parent;
    }
  }
}

// Takes the subtree of root apart: dispose(node) for every node, children
// first in list order, root last. Each node is unlinked from its parent
// before it is disposed; root stays linked to its own parent.
template <class Dispose>
void destroySubtree(CallStackTree* root, Dispose dispose) {
  CallStackTree* n = root;
  for (;;) {
    CallStackTree* c = n->firstChild.load(std::memory_order_relaxed);
    if (c != nullptr) {
      n = c;
      continue;
    }
    if (n == root) {
      dispose(n);
      return;
    }
    CallStackTree* p = n->parent;
    p->firstChild.store(n->nextSibling.load(std::memory_order_relaxed), std::memory_order_relaxed);
    dispose(n);
    n = p;
  }
}

} // namespace mervolant
