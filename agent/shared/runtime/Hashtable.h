#pragma once
#include <cstdint>
#include <type_traits>

#include "runtime/ChainedBuckets.h"

namespace mervolant {

class Object;
struct MethodKey;
struct MethodSpec;
struct MethodDescKey;

// Key kinds of Hashtable: how a key object is hashed (32-bit, cached in the
// key where it has a cache field) and when a looked-up key equals a stored
// one. hash() must answer the same for a stored key on every call (rehash
// reuses it). The key records of this folder have kinds of their own; the
// kinds by name are generic over the record that carries the name, so that
// the records of higher folders keep their own headers.

namespace detail {
// Same length, and the same bytes (no bytes to compare when both are empty).
bool sameKeyBytes(const char* a, std::int32_t aLength, const char* b, std::int32_t bLength);
// Equal bytes, where '.' and '/' count as the same.
bool sameClassNameBytes(const char* a, const char* b, std::int32_t length);
// The Java-style hash of an internal class name in which '.' counts as '/'.
std::int32_t classNameHash(const char* name, std::int32_t length);
} // namespace detail

// Strings by their bytes (a String key: the stored key has the same length
// and bytes), other objects by their virtual hashCode() and equals().
struct StringKeyKind {
  using Key = Object;
  static std::uint32_t hash(Key* key);
  static bool equal(const Key* probe, const Key* stored);
};

// Internal class names in which '.' and '/' hash and compare alike: a record
// with `name`, `nameLength` and the cached hash `hash` (0: not computed).
template <class Record>
struct ClassNameKeyKind {
  using Key = Record;
  static std::uint32_t hash(Key* key) {
    if (key->hash == 0) key->hash = detail::classNameHash(key->name, key->nameLength);
    return static_cast<std::uint32_t>(key->hash);
  }
  static bool equal(const Key* probe, const Key* stored) {
    return stored != nullptr && probe->name != nullptr && stored->name != nullptr &&
           probe->nameLength == stored->nameLength &&
           detail::sameClassNameBytes(probe->name, stored->name, probe->nameLength);
  }
};

// Method name and descriptor.
struct MethodKeyKeyKind {
  using Key = MethodKey;
  static std::uint32_t hash(Key* key);
  static bool equal(const Key* probe, const Key* stored);
};

// Method name and descriptor plus a class name in which '.' and '/' are
// skipped by the hash and compare alike.
struct MethodSpecKeyKind {
  using Key = MethodSpec;
  static std::uint32_t hash(Key* key);
  static bool equal(const Key* probe, const Key* stored);
};

// Owner class record (by identity), method name and descriptor.
struct MethodDescKeyKind {
  using Key = MethodDescKey;
  static std::uint32_t hash(Key* key);
  static bool equal(const Key* probe, const Key* stored);
};

// Annotation type names with their methodAnnotation and inherited flags: a
// record with `name`, `length`, the two flags and a cached hashCode().
template <class Record>
struct AnnotationNameKeyKind {
  using Key = Record;
  static std::uint32_t hash(Key* key) { return static_cast<std::uint32_t>(key->hashCode()); }
  static bool equal(const Key* probe, const Key* stored) {
    if (probe == stored) return true;
    return stored != nullptr && probe->methodAnnotation == stored->methodAnnotation &&
           probe->inherited == stored->inherited &&
           detail::sameKeyBytes(probe->name, probe->length, stored->name, stored->length);
  }
};

// A separate-chaining table keyed by pointers to key objects of one key kind,
// shaped like the Java class library's Hashtable (see ChainedBuckets.h).
// Key objects and values are not owned. Entries are recycled through the
// table's free list: clear() keeps them for the next puts. V is a pointer or
// an integer of at most 64 bits; V() stands for "absent", so callers never
// store it. No lock: the owner guards the table.
template <class Kind, class V>
class Hashtable {
  static_assert(sizeof(V) <= 8 && (std::is_pointer<V>::value || std::is_integral<V>::value),
                "Hashtable values are pointers or integers");

public:
  using Key = typename Kind::Key;
  struct Entry {
    Key* key = nullptr;
    V value = V();
    Entry* next = nullptr;
    Entry* nextFree = nullptr;
  };
  using Enumerator = detail::ChainEnumerator<Entry>;

  static constexpr std::int32_t kDefaultCapacity = 11;

  Hashtable() : Hashtable(0.75f) {}
  explicit Hashtable(float loadFactor) : table_(kDefaultCapacity, loadFactor) {}
  Hashtable(const Hashtable&) = delete;
  Hashtable& operator=(const Hashtable&) = delete;
  // Frees the entries (in the chains and on the free list); keys and values
  // are not freed.
  ~Hashtable() {
    table_.detachAll([](Entry* e) { delete e; });
  }

  V get(Key* key) const {
    const Entry* e = findEntry(key);
    return e != nullptr ? e->value : V();
  }

  bool containsKey(Key* key) const { return findEntry(key) != nullptr; }

  // Replaces the value of an equal key (the stored key object stays) and
  // returns the old value; otherwise links a new entry, from the free list
  // when it has one, in front of its chain (growing first when due) and
  // returns V().
  V put(Key* key, V value) {
    const std::uint32_t h = Kind::hash(key);
    Entry* e = table_.find(h, [key](const Entry* x) { return Kind::equal(key, x->key); });
    if (e != nullptr) {
      V old = e->value;
      e->value = value;
      return old;
    }
    e = free_.take();
    e->key = key;
    e->value = value;
    table_.link(e, h, [](const Entry* x) { return Kind::hash(x->key); });
    return V();
  }

  // Moves every entry to the free list; the capacity stays.
  void clear() {
    table_.detachAll([this](Entry* e) {
      e->key = nullptr;
      e->value = V();
      free_.put(e);
    });
  }

  void rehash() {
    table_.rehash([](const Entry* x) { return Kind::hash(x->key); });
  }

  Entry* findEntry(Key* key) const {
    return table_.find(Kind::hash(key), [key](const Entry* x) { return Kind::equal(key, x->key); });
  }

  // Last bucket to first, each chain from head to tail.
  Enumerator enumerator() const { return Enumerator(table_); }

  std::int32_t count() const { return table_.count(); }
  std::int32_t capacity() const { return table_.capacity(); }
  std::int32_t threshold() const { return table_.threshold(); }
  float loadFactor() const { return table_.loadFactor(); }
  std::int32_t freeCount() const { return free_.count(); }
  const detail::ChainedBuckets<Entry>& buckets() const { return table_; }

private:
  detail::ChainedBuckets<Entry> table_;
  detail::EntryFreeList<Entry> free_;
};

template <class V> using StringHashtable = Hashtable<StringKeyKind, V>;
template <class V> using MethodKeyHashtable = Hashtable<MethodKeyKeyKind, V>;
template <class V> using MethodSpecHashtable = Hashtable<MethodSpecKeyKind, V>;
template <class V> using MethodDescKeyHashtable = Hashtable<MethodDescKeyKind, V>;

} // namespace mervolant
