#pragma once
#include <cstdint>
#include <limits>

#include "runtime/FatalAssert.h"

namespace mervolant {
namespace detail {

// The bucket array shared by the agent's separate-chaining tables. It grows
// and orders its chains exactly as the Java class library's Hashtable does:
// new entries go in front of their chain; when a new key arrives while count
// has reached the threshold, the bucket count grows to 2n + 1 and the old
// chains are moved from the last bucket to the first, each from head to tail,
// every entry going in front of its new chain. Iteration order (and so what
// the users write out) therefore matches the Java tables.
//
// Entry must have a member `Entry* next`. Bucket index = hash mod capacity,
// both unsigned 32-bit.
template <class Entry>
class ChainedBuckets {
public:
  ChainedBuckets(std::int32_t capacity, float loadFactor)
      : capacity_(capacity < 1 ? 1 : capacity),
        threshold_(thresholdFor(capacity_, loadFactor)),
        loadFactor_(loadFactor) {
    buckets_ = new Entry*[static_cast<std::size_t>(capacity_)]();
  }
  ChainedBuckets(const ChainedBuckets&) = delete;
  ChainedBuckets& operator=(const ChainedBuckets&) = delete;
  ~ChainedBuckets() { delete[] buckets_; }

  // (int)(capacity * load factor), in single precision, truncated.
  static std::int32_t thresholdFor(std::int32_t capacity, float loadFactor) {
    return static_cast<std::int32_t>(static_cast<float>(capacity) * loadFactor);
  }

  std::int32_t capacity() const { return capacity_; }
  std::int32_t count() const { return count_; }
  std::int32_t threshold() const { return threshold_; }
  float loadFactor() const { return loadFactor_; }
  Entry* bucket(std::int32_t index) const { return buckets_[index]; }

  std::uint32_t indexFor(std::uint32_t hash) const {
    return hash % static_cast<std::uint32_t>(capacity_);
  }

  // The first entry of the hash's chain for which `eq(entry)` holds.
  template <class Eq>
  Entry* find(std::uint32_t hash, Eq eq) const {
    for (Entry* e = buckets_[indexFor(hash)]; e != nullptr; e = e->next) {
      if (eq(e)) {
        return e;
      }
    }
    return nullptr;
  }

  // Links an entry whose key is not present in front of its chain, growing
  // the table first when count has reached a threshold of at least 1.
  // `hashOf(entry)` gives the hash of an entry already in the table.
  template <class HashOf>
  void link(Entry* entry, std::uint32_t hash, HashOf hashOf) {
    if (threshold_ >= 1 && count_ >= threshold_) {
      rehash(hashOf);
    }
    Entry*& head = buckets_[indexFor(hash)];
    entry->next = head;
    head = entry;
    ++count_;
  }

  template <class HashOf>
  void rehash(HashOf hashOf) {
    MV_ASSERT(capacity_ <= (std::numeric_limits<std::int32_t>::max() - 1) / 2);
    const std::int32_t oldCapacity = capacity_;
    Entry** oldBuckets = buckets_;
    const std::int32_t newCapacity = 2 * oldCapacity + 1;
    Entry** fresh = new Entry*[static_cast<std::size_t>(newCapacity)]();
    for (std::int32_t i = oldCapacity; i-- > 0;) {
      for (Entry* e = oldBuckets[i]; e != nullptr;) {
        Entry* following = e->next;
        const std::uint32_t index = static_cast<std::uint32_t>(hashOf(e)) % static_cast<std::uint32_t>(newCapacity);
        e->next = fresh[index];
        fresh[index] = e;
        e = following;
      }
    }
    buckets_ = fresh;
    capacity_ = newCapacity;
    threshold_ = thresholdFor(newCapacity, loadFactor_);
    delete[] oldBuckets;
  }

  // Unlinks and returns the first entry of the hash's chain for which
  // `eq(entry)` holds, or nullptr.
  template <class Eq>
  Entry* unlink(std::uint32_t hash, Eq eq) {
    for (Entry** link = &buckets_[indexFor(hash)]; *link != nullptr; link = &(*link)->next) {
      Entry* e = *link;
      if (eq(e)) {
        *link = e->next;
        e->next = nullptr;
        --count_;
        return e;
      }
    }
    return nullptr;
  }

  // Empties every chain, handing each entry to `fn` (last bucket first, each
  // chain from head to tail); count becomes 0, the capacity stays.
  template <class Fn>
  void detachAll(Fn fn) {
    for (std::int32_t i = capacity_; i-- > 0;) {
      Entry* e = buckets_[i];
      buckets_[i] = nullptr;
      while (e != nullptr) {
        Entry* following = e->next;
        fn(e);
        e = following;
      }
    }
    count_ = 0;
  }

private:
  Entry** buckets_ = nullptr;
  std::int32_t capacity_;
  std::int32_t count_ = 0;
  std::int32_t threshold_;
  float loadFactor_;
};

// Walks a table as the Java tables' enumerators do: from the last bucket to
// the first, each chain from head to tail. The entry after the one handed out
// is fetched before it is returned, so the caller may remove (and free) the
// entry it was just given; any other change to the table, a growth above all,
// ends the walk's validity.
template <class Entry>
class ChainEnumerator {
public:
  explicit ChainEnumerator(const ChainedBuckets<Entry>& table)
      : table_(&table), index_(table.capacity()) {}

  bool hasMoreElements() {
    advance();
    return entry_ != nullptr;
  }

  // The next entry, or nullptr at the end.
  Entry* nextElement() {
    advance();
    Entry* e = entry_;
    if (e != nullptr) {
      entry_ = e->next;
    }
    return e;
  }

private:
  void advance() {
    while (entry_ == nullptr && index_ > 0) {
      entry_ = table_->bucket(--index_);
    }
  }

  const ChainedBuckets<Entry>* table_;
  std::int32_t index_;
  Entry* entry_ = nullptr;
};

// Spare entries of a table, linked through `Entry* nextFree`. Entries are
// taken from here before any is allocated; only the owning table's
// destructor frees them.
template <class Entry>
class EntryFreeList {
public:
  EntryFreeList() = default;
  EntryFreeList(const EntryFreeList&) = delete;
  EntryFreeList& operator=(const EntryFreeList&) = delete;
  ~EntryFreeList() {
    while (head_ != nullptr) {
      Entry* e = head_;
      head_ = e->nextFree;
      delete e;
    }
  }

  // A spare entry, or a new one.
  Entry* take() {
    Entry* e = head_;
    if (e == nullptr) {
      return new Entry();
    }
    head_ = e->nextFree;
    e->nextFree = nullptr;
    --count_;
    return e;
  }

  void put(Entry* e) {
    e->nextFree = head_;
    head_ = e;
    ++count_;
  }

  std::int32_t count() const { return count_; }

private:
  Entry* head_ = nullptr;
  std::int32_t count_ = 0;
};

} // namespace detail
} // namespace mervolant
