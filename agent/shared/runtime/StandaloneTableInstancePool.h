#pragma once
#include <cstdint>
#include <vector>

namespace mervolant {

// Hands out small integer ids and keeps one fixed-size record per id in
// blocks of 5000 records, so that a record is found from its id by
// arithmetic alone. Blocks are never freed or moved while the pool lives, so
// record addresses stay valid. Released ids are reused last in, first out.
// Ids start at 10 (0 means "no id"); the largest is 0x1FFFFFFF, the most the
// 29-bit slot field of an allocation tag can hold.
// No lock: callers hold the heap lock for every use.
class StandaloneTableInstancePool {
public:
  static constexpr std::uint32_t kRecordsPerBlock = 5000;
  static constexpr std::uint32_t kStartId = 10;
  static constexpr std::uint32_t kMaxId = 0x1FFFFFFF;

  // Allocates the first block.
  explicit StandaloneTableInstancePool(std::uint32_t recordSize);
  StandaloneTableInstancePool(const StandaloneTableInstancePool&) = delete;
  StandaloneTableInstancePool& operator=(const StandaloneTableInstancePool&) = delete;
  ~StandaloneTableInstancePool();

  // The most recently released id, else the next never-used id while it is
  // at most maxId; 0 when there is none (the allocation is then not recorded).
  std::uint32_t takeId();

  // The record of `id`, appending blocks until the id's block exists. The
  // record's contents are whatever its previous owner left. Records lie at
  // multiples of the record size from a block's start, so a 12-byte record
  // is only 4-byte aligned: access wider fields with std::memcpy.
  void* get(std::uint32_t id);

  // Makes `id` available again; the record is left as it is.
  void release(std::uint32_t id);

  std::vector<char*> blocks;            // each kRecordsPerBlock * recordSize bytes
  std::uint32_t nextId = kStartId;      // the next never-used id
  std::uint32_t maxId = kMaxId;         // no id above it is handed out
  std::uint32_t _startId = kStartId;    // the id of the first record
  std::vector<std::uint32_t> freeIds;   // released ids, used as a stack

private:
  std::uint32_t recordSize_;
};

} // namespace mervolant
