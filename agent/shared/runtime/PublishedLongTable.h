#pragma once
#include <atomic>
#include <cstdint>
#include <type_traits>

#include "runtime/LongHashtable.h"

namespace mervolant {

// A chained table of fixed capacity (it never grows) from 64-bit keys to
// pointers, for registries that are read on hot paths without a lock while
// their owner adds entries under its lock. An entry is complete before it is
// published with a release store at the head of its chain, and entries are
// never changed or removed, so a reader sees either the old chain or the new
// one. Keys hash as in LongHashtable. V() stands for "absent": callers never
// store it.
template <class V>
class PublishedLongTable {
  static_assert(std::is_pointer<V>::value, "PublishedLongTable values are pointers");

 public:
  explicit PublishedLongTable(std::int32_t capacity)
      : capacity_(capacity < 1 ? 1u : static_cast<std::uint32_t>(capacity)),
        buckets_(new std::atomic<Entry*>[capacity_]) {
    for (std::uint32_t i = 0; i < capacity_; ++i) buckets_[i].store(nullptr, std::memory_order_relaxed);
  }
  PublishedLongTable(const PublishedLongTable&) = delete;
  PublishedLongTable& operator=(const PublishedLongTable&) = delete;
  ~PublishedLongTable() {
    for (std::uint32_t i = 0; i < capacity_; ++i) {
      for (Entry* e = buckets_[i].load(std::memory_order_relaxed); e != nullptr;) {
        Entry* next = e->next;
        delete e;
        e = next;
      }
    }
    delete[] buckets_;
  }

  // Safe against concurrent puts.
  V get(std::int64_t key) const {
    for (const Entry* e = buckets_[index(key)].load(std::memory_order_acquire); e != nullptr; e = e->next) {
      if (e->key == key) return e->value;
    }
    return V();
  }

  // The value of a present key (kept), or the new value linked in; the
  // caller serialises puts (its lock).
  V putIfAbsent(std::int64_t key, V value) {
    std::atomic<Entry*>& head = buckets_[index(key)];
    Entry* first = head.load(std::memory_order_relaxed);
    for (const Entry* e = first; e != nullptr; e = e->next) {
      if (e->key == key) return e->value;
    }
    head.store(new Entry{key, value, first}, std::memory_order_release);
    count_.fetch_add(1, std::memory_order_relaxed);
    return value;
  }

  std::int32_t count() const { return count_.load(std::memory_order_relaxed); }
  std::int32_t capacity() const { return static_cast<std::int32_t>(capacity_); }

 private:
  struct Entry {
    const std::int64_t key;
    const V value;
    Entry* const next;
  };

  std::uint32_t index(std::int64_t key) const { return LongHashtable<V>::hash(key) % capacity_; }

  const std::uint32_t capacity_;
  std::atomic<Entry*>* const buckets_;
  std::atomic<std::int32_t> count_{0};
};

} // namespace mervolant
