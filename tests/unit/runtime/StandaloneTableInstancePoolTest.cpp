#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/StandaloneTableInstancePool.h"

namespace mervolant {
namespace {

TEST(StandaloneTableInstancePoolTest, IdsStartAtTenAndMapIntoBlocksOfFiveThousand) {
  StandaloneTableInstancePool pool(12);
  ASSERT_EQ(pool.blockCount(), 1u) << "the first block exists from the start";
  const std::uint32_t first = pool.takeId();
  EXPECT_EQ(first, 10u);
  EXPECT_EQ(pool.takeId(), 11u);
  char* block0 = pool.block(0);
  EXPECT_EQ(pool.get(first), block0);
  EXPECT_EQ(pool.get(11), block0 + 12);
  EXPECT_EQ(pool.get(5009), block0 + 4999 * 12) << "last record of the first block";
  EXPECT_EQ(pool.blockCount(), 1u);
  char* rec5010 = static_cast<char*>(pool.get(5010));
  ASSERT_EQ(pool.blockCount(), 2u);
  EXPECT_EQ(rec5010, pool.block(1));
  // Blocks are appended up to the id's block, and earlier records never move.
  char* far = static_cast<char*>(pool.get(10 + 3 * 5000 + 7));
  EXPECT_EQ(pool.blockCount(), 4u);
  EXPECT_EQ(far, pool.block(3) + 7 * 12);
  EXPECT_EQ(pool.get(first), block0);
  EXPECT_EQ(pool.get(5010), rec5010);
  // Records are usable memory (checked under the address sanitizer).
  rec5010[0] = 1;
  far[11] = 2;
}

TEST(StandaloneTableInstancePoolTest, FindReadsExistingBlocksOnlyAndNeverAddsOne) {
  StandaloneTableInstancePool pool(8);
  EXPECT_EQ(pool.find(10), pool.block(0));
  EXPECT_EQ(pool.find(5009), pool.block(0) + 4999 * 8);
  EXPECT_EQ(pool.find(5010), nullptr) << "its block does not exist yet";
  EXPECT_EQ(pool.blockCount(), 1u);
  void* record = pool.get(5010);
  EXPECT_EQ(pool.find(5010), record);
  for (std::uint32_t id : {0u, 9u, 0x20000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(pool.find(id), nullptr) << id;
  }
  // The directory covers the block of the largest id.
  EXPECT_EQ(pool.find(0x1FFFFFFF), nullptr);
  EXPECT_EQ(StandaloneTableInstancePool::kMaxBlocks - 1, (0x1FFFFFFFu - 10) / 5000);
}

TEST(StandaloneTableInstancePoolTest, ReleasedIdsAreReusedLastInFirstOut) {
  StandaloneTableInstancePool pool(8);
  for (int i = 0; i < 50; ++i) {
    pool.takeId();
  }
  pool.release(42);
  pool.release(17);
  EXPECT_EQ(pool.takeId(), 17u);
  EXPECT_EQ(pool.takeId(), 42u);
  EXPECT_EQ(pool.takeId(), 60u) << "then never-used ids again";
}

TEST(StandaloneTableInstancePoolTest, LargestIdFitsTheTwentyNineBitSlotField) {
  StandaloneTableInstancePool pool(16);
  EXPECT_EQ(pool.maxId, 0x1FFFFFFFu);
  pool.nextId = 0x1FFFFFFE;
  EXPECT_EQ(pool.takeId(), 0x1FFFFFFEu);
  EXPECT_EQ(pool.takeId(), 0x1FFFFFFFu);
  EXPECT_EQ(pool.takeId(), 0u) << "no id above 0x1FFFFFFF";
  EXPECT_EQ(pool.takeId(), 0u);
  pool.release(0x1FFFFFFF);
  EXPECT_EQ(pool.takeId(), 0x1FFFFFFFu) << "a released id is still handed out";
}

TEST(StandaloneTableInstancePoolDeathTest, IdsBelowTheStartAreFatal) {
  StandaloneTableInstancePool pool(8);
  EXPECT_DEATH(pool.release(9), "id >= _startId");
  EXPECT_DEATH(pool.get(0), "id >= _startId");
  EXPECT_DEATH(pool.get(0x20000000), "id <= maxId");
}

} // namespace
} // namespace mervolant
