#pragma once
#include <cstdint>

#include "runtime/ChainedBuckets.h"

namespace mervolant {

// A set of 64-bit words (ids or addresses), shaped like the Java class
// library's Hashtable (see ChainedBuckets.h). Keys hash by their low 32 bits
// and compare in all 64. Entries are recycled through the set's free list.
// No lock: the owner guards the set.
class IntHashSet {
public:
  struct Entry {
    std::int64_t key = 0;
    Entry* next = nullptr;
    Entry* nextFree = nullptr;
  };
  using Enumerator = detail::ChainEnumerator<Entry>;

  static constexpr std::int32_t kDefaultCapacity = 11;

  IntHashSet() : IntHashSet(kDefaultCapacity, 0.75f) {}
  explicit IntHashSet(float loadFactor) : IntHashSet(kDefaultCapacity, loadFactor) {}
  IntHashSet(std::int32_t capacity, float loadFactor) : table_(capacity, loadFactor) {}
  IntHashSet(const IntHashSet&) = delete;
  IntHashSet& operator=(const IntHashSet&) = delete;
  ~IntHashSet() {
    table_.detachAll([](Entry* e) { delete e; });
  }

  static std::uint32_t hash(std::int64_t key) { return static_cast<std::uint32_t>(key); }

  bool contains(std::int64_t key) const {
    return table_.find(hash(key), [key](const Entry* x) { return x->key == key; }) != nullptr;
  }

  // False when the key is present; otherwise adds it (growing first when due).
  bool add(std::int64_t key) {
    const std::uint32_t h = hash(key);
    if (table_.find(h, [key](const Entry* x) { return x->key == key; }) != nullptr) {
      return false;
    }
    Entry* e = free_.take();
    e->key = key;
    table_.link(e, h, [](const Entry* x) { return hash(x->key); });
    return true;
  }

  // Moves every entry to the free list; the capacity stays.
  void clear() {
    table_.detachAll([this](Entry* e) { free_.put(e); });
  }

  void rehash() {
    table_.rehash([](const Entry* x) { return hash(x->key); });
  }

  Enumerator enumerator() const { return Enumerator(table_); }

  std::int32_t count() const { return table_.count(); }
  std::int32_t capacity() const { return table_.capacity(); }
  std::int32_t threshold() const { return table_.threshold(); }
  std::int32_t freeCount() const { return free_.count(); }
  const detail::ChainedBuckets<Entry>& buckets() const { return table_; }

private:
  detail::ChainedBuckets<Entry> table_;
  detail::EntryFreeList<Entry> free_;
};

} // namespace mervolant
