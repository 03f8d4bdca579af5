#include "runtime/StandaloneTableInstancePool.h"

#include <cstdlib>
#include <new>

#include "runtime/FatalAssert.h"

namespace mervolant {

StandaloneTableInstancePool::StandaloneTableInstancePool(std::uint32_t recordSize) : recordSize_(recordSize) {
  // Zeroed pages from the system: only the directory entries of blocks that
  // exist are ever touched.
  void* directory = std::calloc(kMaxBlocks, sizeof(std::atomic<char*>));
  MV_ASSERT_NOT_NULL(directory);
  blocks_ = static_cast<std::atomic<char*>*>(directory);
  addBlock();
}

StandaloneTableInstancePool::~StandaloneTableInstancePool() {
  const std::uint32_t n = blockCount_.load(std::memory_order_relaxed);
  for (std::uint32_t i = 0; i < n; ++i) {
    delete[] blocks_[i].load(std::memory_order_relaxed);
  }
  std::free(blocks_);
}

void StandaloneTableInstancePool::addBlock() {
  const std::uint32_t n = blockCount_.load(std::memory_order_relaxed);
  char* records = new char[static_cast<std::size_t>(kRecordsPerBlock) * recordSize_];
  blocks_[n].store(records, std::memory_order_release);
  blockCount_.store(n + 1, std::memory_order_release);
}

std::uint32_t StandaloneTableInstancePool::takeId() {
  if (!freeIds.empty()) {
    const std::uint32_t id = freeIds.back();
    freeIds.pop_back();
    return id;
  }
  if (nextId <= maxId) {
    return nextId++;
  }
  return 0;
}

void* StandaloneTableInstancePool::get(std::uint32_t id) {
  MV_ASSERT(id >= _startId);
  // Ids above maxId are never handed out; growing the blocks for one would
  // allocate gigabytes for a corrupt id.
  MV_ASSERT(id <= maxId);
  const std::uint32_t index = id - _startId;
  const std::uint32_t block = index / kRecordsPerBlock;
  while (blockCount_.load(std::memory_order_relaxed) <= block) {
    addBlock();
  }
  return blocks_[block].load(std::memory_order_relaxed) + static_cast<std::size_t>(index % kRecordsPerBlock) * recordSize_;
}

void* StandaloneTableInstancePool::find(std::uint32_t id) const {
  if (id < _startId || id > kMaxId) return nullptr;
  const std::uint32_t index = id - _startId;
  char* records = blocks_[index / kRecordsPerBlock].load(std::memory_order_acquire);
  return records != nullptr ? records + static_cast<std::size_t>(index % kRecordsPerBlock) * recordSize_ : nullptr;
}

void StandaloneTableInstancePool::release(std::uint32_t id) {
  MV_ASSERT(id >= _startId);
  freeIds.push_back(id);
}

} // namespace mervolant
