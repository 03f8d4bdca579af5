#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

namespace mervolant {

// Hands out small integer ids and keeps one fixed-size record per id in
// blocks of 5000 records, so that a record is found from its id by
// arithmetic alone. Ids start at 10 (0 means "no id"); the largest is
// 0x1FFFFFFF, the most the 29-bit slot field of an allocation tag can hold.
//
// Taking, releasing and get (which may add blocks) belong to the owner's
// lock (the heap lock). The directory of blocks has room for every block an
// id can address and never moves; a block is complete before it is
// published with a release store, and blocks are never freed while the pool
// lives. So find() needs no lock: a thread that knows an id in use (from an
// object's tag) reads its record while the owner adds blocks.
class StandaloneTableInstancePool {
public:
  static constexpr std::uint32_t kRecordsPerBlock = 5000;
  static constexpr std::uint32_t kStartId = 10;
  static constexpr std::uint32_t kMaxId = 0x1FFFFFFF;
  static constexpr std::uint32_t kMaxBlocks = (kMaxId - kStartId) / kRecordsPerBlock + 1;

  // Allocates the first block.
  explicit StandaloneTableInstancePool(std::uint32_t recordSize);
  StandaloneTableInstancePool(const StandaloneTableInstancePool&) = delete;
  StandaloneTableInstancePool& operator=(const StandaloneTableInstancePool&) = delete;
  ~StandaloneTableInstancePool();

  // The most recently released id, else the next never-used id while it is
  // at most maxId; 0 when there is none (the allocation is then not recorded).
  std::uint32_t takeId();

  // The record of `id`, adding blocks until the id's block exists. The
  // record's contents are whatever its previous owner left. Records lie at
  // multiples of the record size from a block's start, so a 12-byte record
  // is only 4-byte aligned: access wider fields with std::memcpy.
  void* get(std::uint32_t id);

  // The record of `id` when its block exists, else null (also for ids out of
  // range); lock-free, never adds a block.
  void* find(std::uint32_t id) const;

  // Makes `id` available again; the record is left as it is.
  void release(std::uint32_t id);

  std::uint32_t blockCount() const { return blockCount_.load(std::memory_order_acquire); }
  char* block(std::uint32_t index) const { return blocks_[index].load(std::memory_order_acquire); }
  std::uint32_t recordSize() const { return recordSize_; }

  std::uint32_t nextId = kStartId;      // the next never-used id
  std::uint32_t maxId = kMaxId;         // no id above it is handed out
  std::uint32_t _startId = kStartId;    // the id of the first record
  std::vector<std::uint32_t> freeIds;   // released ids, used as a stack

private:
  void addBlock();

  std::atomic<char*>* blocks_;  // kMaxBlocks entries, zero until published
  std::atomic<std::uint32_t> blockCount_{0};
  std::uint32_t recordSize_;
};

} // namespace mervolant
