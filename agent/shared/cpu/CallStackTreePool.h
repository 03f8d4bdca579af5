#pragma once
#include <cstdint>

namespace mervolant {

class CallStackTree;

// Free list of call-tree nodes, chained through their next-sibling link. One
// pool belongs to each CPU session, each heap session and each thread record;
// it is used only by its owner or under its owner's lock. Nodes taken from a
// pool never return to the heap while the pool lives; the pool's destructor
// (or clear) frees the nodes it holds.
class CallStackTreePool {
 public:
  CallStackTreePool() = default;
  ~CallStackTreePool() { clear(); }
  CallStackTreePool(const CallStackTreePool&) = delete;
  CallStackTreePool& operator=(const CallStackTreePool&) = delete;

  // A node with every field cleared: the pool's head (count - 1), or a new
  // node when the pool is empty. Popping is decided by the head alone.
  CallStackTree* newNode();
  // Pushes one node at the head (count + 1). Its timing record must already
  // be freed; its parent link becomes null, its other fields are stale until
  // newNode clears them.
  void push(CallStackTree* node);
  // Frees every node of the free list to the heap.
  void clear();

  CallStackTree* head = nullptr;
  std::int32_t count = 0;
};

} // namespace mervolant
