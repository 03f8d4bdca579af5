// Counts the calling thread's heap allocations, so tests can check that every
// node and timing record a tree operation took is returned or freed.
#include "cpu/TreeTestSupport.h"

#include <cstdlib>
#include <new>

namespace {
thread_local long tAllocations = 0;
thread_local long tFrees = 0;

void* allocate(std::size_t n) {
  void* p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  ++tAllocations;
  return p;
}

void* allocateNoThrow(std::size_t n) noexcept {
  void* p = std::malloc(n != 0 ? n : 1);
  if (p != nullptr) {
    ++tAllocations;
  }
  return p;
}

void release(void* p) {
  if (p != nullptr) {
    ++tFrees;
    std::free(p);
  }
}
} // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
// The nothrow forms too (std::stable_sort's buffer), so every delete pairs
// with an allocation of this file.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocateNoThrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocateNoThrow(n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace mervolant {
namespace test {

long AllocationScope::allocations() { return tAllocations; }
long AllocationScope::frees() { return tFrees; }

} // namespace test
} // namespace mervolant
