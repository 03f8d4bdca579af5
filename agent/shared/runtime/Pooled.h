#pragma once
#include "runtime/PoolMember.h"

namespace mervolant {

// The process-wide free list of one pooled class T (T derives from
// PoolMember). Released objects are linked in front of the list through their
// PoolMember link and handed out again by obtain(); they are never returned to
// the heap. A recycled object keeps its class and its previous contents: the
// class's own creator re-initialises it.
//
// No lock: callers serialise access (class loading and instrumentation run
// under the class lock).
//
//   Foo* f = Pooled<Foo>::obtain();   // recycled, or `new Foo()`
//   f->reset(...);
//   Pooled<Foo>::release(f);
template <class T>
class Pooled {
public:
  // The head of the free list when there is one (unlinked), else nullptr.
  static T* take() noexcept {
    PoolMember* m = head_;
    if (m == nullptr) {
      return nullptr;
    }
    head_ = m->nextFree;
    m->nextFree = nullptr;
    return static_cast<T*>(m);
  }

  // A recycled object when the list has one, else a newly allocated T.
  static T* obtain() {
    T* obj = take();
    return obj != nullptr ? obj : new T();
  }

  // Links `obj` in front of the free list. It must not be used again until
  // it is handed out anew.
  static void release(T* obj) noexcept {
    PoolMember* m = obj;
    m->nextFree = head_;
    head_ = m;
  }

  // The cell that holds the head of the free list, for code that releases
  // objects of several pooled classes in one loop without a call per object:
  // pushing `m` there (m->nextFree = *cell; *cell = m) is release().
  static constexpr PoolMember** headCell() noexcept { return &head_; }

  // The number of objects on the free list (walks it; for diagnostics and tests).
  static int freeCount() noexcept {
    int n = 0;
    for (PoolMember* m = head_; m != nullptr; m = m->nextFree) {
      ++n;
    }
    return n;
  }

private:
  // A plain pointer: trivially destructible, so no destructor runs at exit.
  static inline PoolMember* head_ = nullptr;
};

} // namespace mervolant
