#pragma once
#include <atomic>
#include <type_traits>

namespace mervolant {

// a + b in two's complement: times and counts read from a snapshot file can
// be anything, and a sum of them must not be undefined.
template <class T>
constexpr T wrappingAdd(T a, T b) {
  if constexpr (std::is_integral<T>::value && std::is_signed<T>::value) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
  } else {
    return static_cast<T>(a + b);
  }
}

// a - b in two's complement, for the same reason.
template <class T>
constexpr T wrappingSub(T a, T b) {
  if constexpr (std::is_integral<T>::value && std::is_signed<T>::value) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
  } else {
    return static_cast<T>(a - b);
  }
}

// A counter or time that one thread changes while others may read it.
//
// Call trees and thread records are changed by their owner without a lock
// while views, snapshots and the folding of ended threads read them on other
// threads. Each value is therefore a relaxed atomic: a reader sees some value
// the owner stored, never a torn one. The owner's add is a load and a store,
// not a read-modify-write, so it costs what a plain add costs on x86-64; it
// is only correct while one thread at a time changes the value (the owner, or
// a holder of the owner's lock).
template <class T>
class RelaxedValue {
 public:
  RelaxedValue(T v = T()) : value_(v) {}  // NOLINT: implicit on purpose
  RelaxedValue(const RelaxedValue& other) : value_(other.get()) {}
  RelaxedValue& operator=(const RelaxedValue& other) {
    set(other.get());
    return *this;
  }
  RelaxedValue& operator=(T v) {
    set(v);
    return *this;
  }
  operator T() const { return get(); }  // NOLINT: implicit on purpose

  T get() const { return value_.load(std::memory_order_relaxed); }
  void set(T v) { value_.store(v, std::memory_order_relaxed); }
  void add(T delta) { set(wrappingAdd<T>(get(), delta)); }
  void orBits(T bits) { set(static_cast<T>(get() | bits)); }
  // A read-modify-write add, for values that several threads change (the
  // statistics of a monitor record).
  void addShared(T delta) { value_.fetch_add(delta, std::memory_order_relaxed); }

 private:
  std::atomic<T> value_;
};

} // namespace mervolant
