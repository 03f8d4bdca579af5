#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/FatalAssert.h"

namespace mervolant {

// Records handed out one at a time from blocks of kBlockSize records that
// are allocated whole and never freed. The table of blocks has room for every
// block an id can address, so it never moves: a block is complete before it
// is published with a release store, and readers find records by (block,
// slot) without a lock. Taking records is the owner's to serialise (its lock).
// Instances live in static storage (zero-initialised, nothing to destroy).
template <class T, std::uint32_t kBlockSize, std::uint32_t kMaxBlocks>
class BlockPool {
 public:
  // The next record; `numberBlock(records, block)` runs once for each new
  // block before it is published.
  template <class NumberBlock>
  T* next(NumberBlock numberBlock) {
    if (slot_ == 0 || slot_ == kBlockSize) {
      std::uint32_t block = count_.load(std::memory_order_relaxed);
      MV_ASSERT(block < kMaxBlocks);
      T* records = new T[kBlockSize];
      numberBlock(records, block);
      blocks_[block].store(records, std::memory_order_release);
      count_.store(block + 1, std::memory_order_release);
      slot_ = 0;
    }
    T* records = blocks_[count_.load(std::memory_order_relaxed) - 1].load(std::memory_order_relaxed);
    return &records[slot_++];
  }

  // The record at (block, slot), or null when that block does not exist.
  T* at(std::uint32_t block, std::uint32_t slot) const {
    if (block >= kMaxBlocks || slot >= kBlockSize) return nullptr;
    T* records = blocks_[block].load(std::memory_order_acquire);
    return records != nullptr ? &records[slot] : nullptr;
  }

  std::uint32_t blockCount() const { return count_.load(std::memory_order_acquire); }

  // Whether `address` is where a record of this pool lies, and if so its
  // (block, slot): found by comparing with the blocks' ranges, so an address
  // from outside is checked without reading anything at it.
  bool locate(std::uintptr_t address, std::uint32_t* block, std::uint32_t* slot) const {
    const std::uint32_t n = blockCount();
    for (std::uint32_t b = 0; b < n; ++b) {
      const auto base = reinterpret_cast<std::uintptr_t>(blocks_[b].load(std::memory_order_acquire));
      if (base == 0 || address < base) continue;
      const std::uintptr_t offset = address - base;
      if (offset >= sizeof(T) * kBlockSize || offset % sizeof(T) != 0) continue;
      *block = b;
      *slot = static_cast<std::uint32_t>(offset / sizeof(T));
      return true;
    }
    return false;
  }

 private:
  std::atomic<T*> blocks_[kMaxBlocks];
  std::atomic<std::uint32_t> count_;
  // Slot of the next record in the last block; 0 before the first block.
  std::uint32_t slot_;
};

} // namespace mervolant
