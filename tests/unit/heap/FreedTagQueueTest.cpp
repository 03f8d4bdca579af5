// The freed-tag queue: tags arrive once each, in order per thread, whatever
// the number of threads that post them while the consumer drains.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "heap/FreedTagQueue.h"

namespace mervolant {
namespace {

// Feeds tags to one queue from a single thread or from many and checks what a drain hands back.
// The drain callback is a plain function pointer, so the vector it fills travels as the void*
// context. One test fixes order and the drain limit, one drains while producers still push and
// adds up the counts that drain returns, and one starts more threads than there are lanes.
std::vector<std::uint64_t> drainAll(FreedTagQueue& q, std::uint64_t limit = ~std::uint64_t{0}) {
  std::vector<std::uint64_t> out;
  q.drain([](std::uint64_t tag, void* c) { static_cast<std::vector<std::uint64_t>*>(c)->push_back(tag); }, &out,
          limit);
  return out;
}

TEST(FreedTagQueueTest, DrainTakesTagsInOrderAcrossBlocksAndUpToTheLimit) {
  FreedTagQueue q;
  EXPECT_FALSE(q.hasPending());
  // Three full blocks and five tags more, so the drain has to cross block borders and end in a
  // partly filled block.
  const std::uint64_t n = 3 * FreedTagQueue::kBlockTags + 5;
  for (std::uint64_t i = 1; i <= n; ++i) ASSERT_TRUE(q.push(i));
  EXPECT_TRUE(q.hasPending());
  std::vector<std::uint64_t> first = drainAll(q, 7);
  ASSERT_EQ(first.size(), 7u);
  EXPECT_EQ(first.front(), 1u);
  std::vector<std::uint64_t> rest = drainAll(q);
  ASSERT_EQ(rest.size(), n - 7);
  // The limited drain took tags 1 to 7, so rest[0] must be 8.
  for (std::size_t i = 0; i < rest.size(); ++i) ASSERT_EQ(rest[i], i + 8);
  EXPECT_FALSE(q.hasPending());
  EXPECT_TRUE(drainAll(q).empty());
  q.leaveLane();
}

TEST(FreedTagQueueTest, ConcurrentProducersAndAConsumerLoseAndRepeatNothing) {
  FreedTagQueue q;
  constexpr int kThreads = 8;
  constexpr std::uint64_t kPerThread = 60000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&q, &running, t] {
      // The thread number fills the upper 32 bits and the sequence number the lower: thread 2 at
      // step 5 pushes 0x200000005.
      for (std::uint64_t i = 0; i < kPerThread; ++i) q.push(std::uint64_t(t) << 32 | i);
      running.fetch_sub(1);
    });
  }
  std::vector<std::uint64_t> next(kThreads, 0);
  std::uint64_t seen = 0;
  auto check = [](std::uint64_t tag, void* c) {
    auto& expect = *static_cast<std::vector<std::uint64_t>*>(c);
    const std::size_t t = tag >> 32;
    ASSERT_LT(t, expect.size());
    ASSERT_EQ(tag & 0xFFFFFFFF, expect[t]) << "in order per producer, once each";
    ++expect[t];
  };
  while (running.load() > 0 || q.hasPending()) seen += q.drain(check, &next, 5000);
  for (std::thread& p : producers) p.join();
  // After the joins no push can follow, so this drain without a limit makes the total final.
  seen += q.drain(check, &next, ~std::uint64_t{0});
  EXPECT_EQ(seen, kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

TEST(FreedTagQueueTest, MoreThreadsThanLanesShareOneAndEndedThreadsLeaveTheirs) {
  FreedTagQueue q;
  // Each round's threads end before the next start: their lanes are reused.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < static_cast<int>(FreedTagQueue::kMaxLanes) + 16; ++t) {
      threads.emplace_back([&q, t] { q.push(static_cast<std::uint64_t>(t) + 1); });
    }
    for (std::thread& th : threads) th.join();
    std::vector<std::uint64_t> out = drainAll(q);
    EXPECT_EQ(out.size(), FreedTagQueue::kMaxLanes + 16) << "round " << round;
  }
}

} // namespace
} // namespace mervolant
