#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

// Open-addressing hash maps and sets for fast temporary tables keyed by
// pointers or integers. All keys sit in one array; a key's home bucket is its
// low 32 bits AND (size - 1), and collisions probe at triangular offsets
// (home, +1, +3, +6, ...), which reaches every bucket of a power-of-two table.
// Two flag bits per bucket mark it empty (2) or deleted (1). The table grows
// by doubling when live keys plus deleted buckets reach 70% of the size.
//
// Keys leave a table through erase (the bucket becomes deleted) or clear.
//
// Failures never throw and never end the process: a table whose header could
// not be allocated is unusable (ok() is false), an insertion that cannot grow
// the table answers bucket == size and stores nothing, and the caller prints
// its numbered "error in hashmap N" line (reportHashmapError) and carries on.
// No lock: each table belongs to one computation at a time.

namespace ulib {

// Prints "error in hashmap <n>\n" on standard output (no prefix, not flushed).
inline void reportHashmapError(int n) {
  std::printf("error in hashmap %d\n", n);
}

// The memory the tables use: allocate() and reallocate() answer nullptr on
// failure. Tests substitute one that fails on purpose.
struct malloc_allocator {
  static void* allocate(std::size_t bytes) { return std::malloc(bytes); }
  static void* allocate_zeroed(std::size_t bytes) { return std::calloc(1, bytes); }
  static void* reallocate(void* p, std::size_t bytes) { return std::realloc(p, bytes); }
  static void release(void* p) { std::free(p); }
};

// Status of insert(): the key was present, stored in an empty bucket, stored
// in a deleted bucket; or nothing was stored (the table could not grow).
enum insert_status : int { kPresent = 0, kStoredEmpty = 1, kStoredDeleted = 2, kNotStored = -1 };

namespace detail {

// The table header: 40 bytes, allocated zero-filled.
struct open_table_header {
  std::uint32_t size;        // 0 or a power of two
  std::uint32_t count;       // live keys
  std::uint32_t occupied;    // live keys plus deleted buckets not yet reclaimed
  std::uint32_t upper_bound; // (unsigned)(size * 0.7)
  std::uint32_t* flags;      // 2 bits per bucket: 2 = empty, 1 = deleted, 0 = live
  void* keys;
  void* values;
};
static_assert(sizeof(void*) != 8 || sizeof(open_table_header) == 40, "header layout");

template <class K>
std::uint32_t key_hash(const K& key) {
  if constexpr (std::is_pointer<K>::value) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(key));
  } else {
    return static_cast<std::uint32_t>(key);
  }
}

inline std::uint32_t flag_shift(std::uint32_t i) { return (i & 0xFu) << 1; }
inline bool is_empty(const std::uint32_t* f, std::uint32_t i) { return ((f[i >> 4] >> flag_shift(i)) & 2u) != 0; }
inline bool is_deleted(const std::uint32_t* f, std::uint32_t i) { return ((f[i >> 4] >> flag_shift(i)) & 1u) != 0; }
inline bool is_live(const std::uint32_t* f, std::uint32_t i) { return ((f[i >> 4] >> flag_shift(i)) & 3u) == 0; }
inline void set_live(std::uint32_t* f, std::uint32_t i) { f[i >> 4] &= ~(3u << flag_shift(i)); }
inline void set_not_empty(std::uint32_t* f, std::uint32_t i) { f[i >> 4] &= ~(2u << flag_shift(i)); }
inline void set_deleted(std::uint32_t* f, std::uint32_t i) { f[i >> 4] |= 1u << flag_shift(i); }
inline std::size_t flag_bytes(std::uint32_t size) { return size < 16 ? 4 : size / 4; }

// The shared body of open_hash_set (HasValues false) and open_hash_map.
template <class K, class V, bool HasValues, class Alloc>
class open_table {
  static_assert(std::is_trivially_copy_constructible<K>::value && std::is_trivially_destructible<K>::value,
                "keys are pointers or integers");
  static_assert(std::is_trivially_copy_constructible<V>::value && std::is_trivially_destructible<V>::value,
                "values are plain data");

public:
  open_table() : h_(static_cast<open_table_header*>(Alloc::allocate_zeroed(sizeof(open_table_header)))) {}
  open_table(const open_table&) = delete;
  open_table& operator=(const open_table&) = delete;
  virtual ~open_table() {
    if (h_ != nullptr) {
      Alloc::release(h_->flags);
      Alloc::release(h_->keys);
      Alloc::release(h_->values);
      Alloc::release(h_);
    }
  }

  // False when the header could not be allocated; the table then stores nothing.
  bool ok() const { return h_ != nullptr; }

  std::uint32_t size() const { return h_ != nullptr ? h_->size : 0; }
  std::uint32_t count() const { return h_ != nullptr ? h_->count : 0; }
  std::uint32_t occupied() const { return h_ != nullptr ? h_->occupied : 0; }
  std::uint32_t upper_bound() const { return h_ != nullptr ? h_->upper_bound : 0; }

  // Whether bucket b (< size) holds a key; buckets are visited in index order.
  bool exists(std::uint32_t b) const { return detail::is_live(h_->flags, b); }
  const K& key(std::uint32_t b) const { return keys()[b]; }

  // The bucket that holds the key, or size() when it is absent.
  std::uint32_t find(const K& key) const {
    const std::uint32_t n = size();
    if (n == 0) {
      return 0;
    }
    const std::uint32_t mask = n - 1;
    const std::uint32_t home = key_hash(key) & mask;
    std::uint32_t i = home;
    std::uint32_t step = 0;
    const std::uint32_t* f = h_->flags;
    while (!is_empty(f, i) && (is_deleted(f, i) || !(keys()[i] == key))) {
      i = (i + ++step) & mask;
      if (i == home) {
        return n;
      }
    }
    return is_live(f, i) ? i : n;
  }

  // The key's bucket and the insert_status. Grows the table first when it is
  // full; when it cannot, answers (size(), kNotStored) and stores nothing. A
  // new key's value is left for the caller to store.
  std::pair<std::uint32_t, int> insert(const K& key) {
    if (h_ == nullptr) {
      return {0, kNotStored};
    }
    if (h_->occupied >= h_->upper_bound) {
      if (!resize(h_->size == 0 ? 2 : h_->size * 2)) {
        return {h_->size, kNotStored};
      }
    }
    const std::uint32_t n = h_->size;
    const std::uint32_t mask = n - 1;
    const std::uint32_t home = key_hash(key) & mask;
    std::uint32_t* f = h_->flags;
    std::uint32_t target = n;
    if (is_empty(f, home)) {
      target = home;
    } else {
      std::uint32_t i = home;
      std::uint32_t step = 0;
      std::uint32_t deleted = n;
      bool wrapped = false;
      while (!is_empty(f, i) && (is_deleted(f, i) || !(keys()[i] == key))) {
        if (is_deleted(f, i)) {
          deleted = i;
        }
        i = (i + ++step) & mask;
        if (i == home) {
          wrapped = true;
          break;
        }
      }
      if (wrapped) {
        target = deleted; // n when there is no deleted bucket: nothing can be stored
      } else if (is_empty(f, i) && deleted != n) {
        target = deleted;
      } else {
        target = i;
      }
    }
    if (target == n) {
      return {n, kNotStored};
    }
    if (is_empty(f, target)) {
      keys()[target] = key;
      set_live(f, target);
      ++h_->count;
      ++h_->occupied;
      return {target, kStoredEmpty};
    }
    if (is_deleted(f, target)) {
      keys()[target] = key;
      set_live(f, target);
      ++h_->count;
      return {target, kStoredDeleted};
    }
    return {target, kPresent};
  }

  // Marks the live bucket b deleted (count - 1); the bucket stays occupied
  // until the next resize reclaims it.
  void erase(std::uint32_t b) {
    set_deleted(h_->flags, b);
    --h_->count;
  }

  // Every bucket empty again; the arrays keep their size.
  void clear() {
    if (h_ == nullptr || h_->size == 0) {
      return;
    }
    std::memset(h_->flags, 0xAA, flag_bytes(h_->size));
    h_->count = 0;
    h_->occupied = 0;
  }

protected:
  K* keys() const { return static_cast<K*>(h_->keys); }
  V* values() const { return static_cast<V*>(h_->values); }

  // Rehashes into new_size buckets (a power of two) in place. Fails, leaving
  // the table unchanged, when the keys would not fit under the new bound or
  // memory runs out.
  bool resize(std::uint32_t new_size) {
    const std::uint32_t new_upper = static_cast<std::uint32_t>(static_cast<double>(new_size) * 0.7);
    if (h_->count >= new_upper) {
      return false;
    }
    const std::size_t fbytes = flag_bytes(new_size);
    auto* new_flags = static_cast<std::uint32_t*>(Alloc::allocate(fbytes));
    if (new_flags == nullptr) {
      return false;
    }
    std::memset(new_flags, 0xAA, fbytes);
    const std::uint32_t old_size = h_->size;
    if (old_size < new_size) {
      if (!reallocate_arrays(new_size)) {
        Alloc::release(new_flags);
        return false;
      }
    }
    std::uint32_t* old_flags = h_->flags;
    const std::uint32_t new_mask = new_size - 1;
    for (std::uint32_t j = 0; j < old_size; ++j) {
      if (!is_live(old_flags, j)) {
        continue;
      }
      K key = keys()[j];
      V value{};
      if constexpr (HasValues) {
        value = values()[j];
      }
      set_deleted(old_flags, j);
      for (;;) {
        std::uint32_t i = key_hash(key) & new_mask;
        std::uint32_t step = 0;
        while (!is_empty(new_flags, i)) {
          i = (i + ++step) & new_mask;
        }
        set_not_empty(new_flags, i);
        if (i < old_size && is_live(old_flags, i)) {
          std::swap(key, keys()[i]);
          if constexpr (HasValues) {
            std::swap(value, values()[i]);
          }
          set_deleted(old_flags, i);
        } else {
          keys()[i] = key;
          if constexpr (HasValues) {
            values()[i] = value;
          }
          break;
        }
      }
    }
    if (old_size > new_size) {
      reallocate_arrays(new_size); // shrinking keeps the old blocks if this fails
    }
    Alloc::release(old_flags);
    h_->flags = new_flags;
    h_->occupied = h_->count;
    h_->size = new_size;
    h_->upper_bound = new_upper;
    return true;
  }

  open_table_header* h_;

private:
  bool reallocate_arrays(std::uint32_t new_size) {
    void* k = Alloc::reallocate(h_->keys, sizeof(K) * new_size);
    if (k == nullptr) {
      return false;
    }
    h_->keys = k;
    if constexpr (HasValues) {
      void* v = Alloc::reallocate(h_->values, sizeof(V) * new_size);
      if (v == nullptr) {
        return false;
      }
      h_->values = v;
    }
    return true;
  }
};

} // namespace detail

// A set of pointer or integer keys.
template <class K, class Alloc = malloc_allocator>
class open_hash_set : public detail::open_table<K, char, false, Alloc> {};

// A map from pointer or integer keys to plain values.
template <class K, class V, class Alloc = malloc_allocator>
class open_hash_map : public detail::open_table<K, V, true, Alloc> {
  using base = detail::open_table<K, V, true, Alloc>;

public:
  V& value(std::uint32_t b) { return this->values()[b]; }
  const V& value(std::uint32_t b) const { return this->values()[b]; }

  // The key's value, inserted with V() when the key was absent. When the key
  // cannot be inserted, prints "error in hashmap 4" and hands back a scratch
  // value that the caller may write without touching the table.
  V& operator[](const K& key) {
    const std::pair<std::uint32_t, int> r = this->insert(key);
    if (r.second == kNotStored) {
      reportHashmapError(4);
      scratch_ = V();
      return scratch_;
    }
    if (r.second != kPresent) {
      this->values()[r.first] = V();
    }
    return this->values()[r.first];
  }

private:
  V scratch_{};
};

} // namespace ulib
