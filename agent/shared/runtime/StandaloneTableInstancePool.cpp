#include "runtime/StandaloneTableInstancePool.h"

#include "runtime/FatalAssert.h"

namespace mervolant {

StandaloneTableInstancePool::StandaloneTableInstancePool(std::uint32_t recordSize) : recordSize_(recordSize) {
  blocks.push_back(new char[static_cast<std::size_t>(kRecordsPerBlock) * recordSize_]);
}

StandaloneTableInstancePool::~StandaloneTableInstancePool() {
  for (char* block : blocks) {
    delete[] block;
  }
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
  const std::size_t block = index / kRecordsPerBlock;
  while (blocks.size() - 1 < block) {
    blocks.push_back(new char[static_cast<std::size_t>(kRecordsPerBlock) * recordSize_]);
  }
  return blocks[block] + static_cast<std::size_t>(index % kRecordsPerBlock) * recordSize_;
}

void StandaloneTableInstancePool::release(std::uint32_t id) {
  MV_ASSERT(id >= _startId);
  freeIds.push_back(id);
}

} // namespace mervolant
