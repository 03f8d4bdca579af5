#include "cpu/CallStackTreePool.h"

#include "cpu/CallStackTree.h"

namespace mervolant {

CallStackTree* CallStackTreePool::newNode() {
  CallStackTree* node = head;
  if (node == nullptr) {
    return new CallStackTree();
  }
  head = node->nextSibling.load(std::memory_order_relaxed);
  --count;
  node->clearFields();
  return node;
}

void CallStackTreePool::push(CallStackTree* node) {
  // A pooled node belongs to no parent: a remembered child whose parent link
  // no longer names its parent is known to be stale.
  node->parent = nullptr;
  node->firstChild.store(nullptr, std::memory_order_relaxed);
  node->nextSibling.store(head, std::memory_order_relaxed);
  head = node;
  ++count;
}

void CallStackTreePool::clear() {
  while (head != nullptr) {
    CallStackTree* next = head->nextSibling.load(std::memory_order_relaxed);
    delete head->timing.load(std::memory_order_relaxed);
    delete head;
    head = next;
  }
  count = 0;
}

} // namespace mervolant
