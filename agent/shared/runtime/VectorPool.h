#pragma once
#include <vector>

namespace mervolant {

// A stack of spare growable arrays. get() hands out a spare array (or a new,
// empty one); release() empties an array, keeping its storage, and puts it
// back, so that steady-state users allocate nothing. No lock: callers
// serialise access. Destroying the pool frees the spare arrays.
template <class E = void*>
class VectorPool {
public:
  using Vector = std::vector<E>;

  VectorPool() = default;
  VectorPool(const VectorPool&) = delete;
  VectorPool& operator=(const VectorPool&) = delete;

  ~VectorPool() {
    for (Vector* v : spare_) {
      delete v;
    }
  }

  // The most recently released array (empty), or a new empty one.
  Vector* get() {
    if (spare_.empty()) {
      return new Vector();
    }
    Vector* v = spare_.back();
    spare_.pop_back();
    return v;
  }

  // Empties `v` (its capacity is kept) and pushes it onto the pool.
  void release(Vector* v) {
    v->clear();
    spare_.push_back(v);
  }

  std::size_t spareCount() const { return spare_.size(); }

private:
  std::vector<Vector*> spare_;
};

} // namespace mervolant
