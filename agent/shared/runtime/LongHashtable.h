#pragma once
#include <cstdint>
#include <type_traits>

#include "runtime/ChainedBuckets.h"

namespace mervolant {

// A separate-chaining table keyed by 64-bit integers or pointers, shaped like
// the Java class library's Hashtable (see ChainedBuckets.h). Entries are
// allocated and freed one by one. V is a pointer or an integer of at most 64
// bits; V() (0 or null) stands for "absent", so callers never store it.
// No lock: the owner guards the table.
template <class V>
class LongHashtable {
  static_assert(sizeof(V) <= 8 && (std::is_pointer<V>::value || std::is_integral<V>::value),
                "LongHashtable values are pointers or integers");

public:
  struct Entry {
    std::int64_t key = 0;
    V value = V();
    Entry* next = nullptr;
  };
  using Enumerator = detail::ChainEnumerator<Entry>;

  static constexpr std::int32_t kDefaultCapacity = 11;

  LongHashtable() : LongHashtable(kDefaultCapacity, 0.75f) {}
  explicit LongHashtable(float loadFactor) : LongHashtable(kDefaultCapacity, loadFactor) {}
  // A capacity of 0 becomes 1; a load factor of 0 gives a table that never grows.
  LongHashtable(std::int32_t capacity, float loadFactor) : table_(capacity, loadFactor) {}
  LongHashtable(const LongHashtable&) = delete;
  LongHashtable& operator=(const LongHashtable&) = delete;
  // Frees the entries; keys and values are not freed.
  ~LongHashtable() { clear(); }

  // The supplemental hash applied to Long.hashCode by the Java class library,
  // in unsigned 32-bit arithmetic.
  static std::uint32_t hash(std::int64_t key) {
    const std::uint64_t k = static_cast<std::uint64_t>(key);
    std::uint32_t h = static_cast<std::uint32_t>(k) ^ static_cast<std::uint32_t>(k >> 32);
    h ^= (h >> 20) ^ (h >> 12);
    return h ^ (h >> 7) ^ (h >> 4);
  }

  // Pointer keys are stored by address.
  static std::int64_t keyOf(const void* p) {
    return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(p));
  }

  V get(std::int64_t key) const {
    const Entry* e = findEntry(key);
    return e != nullptr ? e->value : V();
  }

  // Replaces the value of a present key and returns the old one; otherwise
  // links a new entry in front of its chain (growing first when due) and
  // returns V().
  V put(std::int64_t key, V value) {
    const std::uint32_t h = hash(key);
    Entry* e = table_.find(h, [key](const Entry* x) { return x->key == key; });
    if (e != nullptr) {
      V old = e->value;
      e->value = value;
      return old;
    }
    e = new Entry();
    e->key = key;
    e->value = value;
    table_.link(e, h, [](const Entry* x) { return hash(x->key); });
    return V();
  }

  // Unlinks and frees the key's entry and returns its value; V() when absent.
  // Allowed during an enumeration for the entry just handed out.
  V remove(std::int64_t key) {
    Entry* e = table_.unlink(hash(key), [key](const Entry* x) { return x->key == key; });
    if (e == nullptr) {
      return V();
    }
    V value = e->value;
    delete e;
    return value;
  }

  // Frees every entry; the capacity stays.
  void clear() {
    table_.detachAll([](Entry* e) { delete e; });
  }

  // As clear(), deleting each value first (values are pointers to objects
  // that the table owns at this point).
  void clearAndDeleteValues() {
    static_assert(std::is_pointer<V>::value, "only pointer values can be deleted");
    table_.detachAll([](Entry* e) {
      delete e->value;
      delete e;
    });
  }

  void rehash() {
    table_.rehash([](const Entry* x) { return hash(x->key); });
  }

  Entry* findEntry(std::int64_t key) const {
    return table_.find(hash(key), [key](const Entry* x) { return x->key == key; });
  }

  // Last bucket to first, each chain from head to tail.
  Enumerator enumerator() const { return Enumerator(table_); }

  std::int32_t count() const { return table_.count(); }
  std::int32_t capacity() const { return table_.capacity(); }
  std::int32_t threshold() const { return table_.threshold(); }
  float loadFactor() const { return table_.loadFactor(); }
  const detail::ChainedBuckets<Entry>& buckets() const { return table_; }

private:
  detail::ChainedBuckets<Entry> table_;
};

// Destroys a LongHashtable and frees the table record itself.
template <class V>
void deleteHashtable(LongHashtable<V>* table) {
  delete table;
}

} // namespace mervolant
