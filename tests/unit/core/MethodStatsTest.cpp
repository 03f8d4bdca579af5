#include "core/MethodStats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "RegistryTestSupport.h"
#include "core/AgentOptions.h"
#include "core/ClassData.h"
#include "core/MethodDesc.h"
#include "core/ProfilingSession.h"

namespace mervolant {
namespace {

using test::readerOver;
using test::written;

struct StatsFixture : ::testing::Test {
  ClassData owner{"p.Owner", 0};
  MethodDesc method;
  ProfilingSession session;
  void SetUp() override { method.init(&owner, "m", 1, "()V", 3, nullptr, nullptr); }

  void record(std::uint32_t runnable, std::uint32_t waiting = 0, std::uint32_t blocked = 0,
              std::uint32_t netIo = 0) {
    const std::uint32_t t[4] = {runnable, waiting, blocked, netIo};
    recordMethodStats(nullptr, &session, &method, t);
  }
  int usedBuckets() const {
    int n = 0;
    for (const MethodStatsBucket& b : method._stats.table()->buckets) n += b.key.load() != kMethodStatsEmptyKey;
    return n;
  }
  const MethodStatsBucket* bucketOf(std::uint32_t key) const {
    for (const MethodStatsBucket& b : method._stats.table()->buckets) {
      if (b.key.load() == key) return &b;
    }
    return nullptr;
  }
};

TEST(MethodStatsHash, BucketPositionAndFullTable) {
  MethodStatsTable table;
  // Key 100 hashes to 98: start 6, step 15.
  EXPECT_EQ(findMethodStatsBucket(&table, 50, 123), &table.buckets[6]);
  EXPECT_EQ(table.buckets[6].key.load(), 100u);
  EXPECT_EQ(findMethodStatsBucket(&table, 50, 149), &table.buckets[6]);
  for (std::uint32_t k = 1; k < 23; ++k) ASSERT_NE(findMethodStatsBucket(&table, 50, k * 1000), nullptr);
  EXPECT_EQ(findMethodStatsBucket(&table, 50, 999999), nullptr);
  // Keys already present are still found in a full table.
  EXPECT_EQ(findMethodStatsBucket(&table, 50, 100), &table.buckets[6]);
}

TEST_F(StatsFixture, FirstCallOfZerosFillsOneBucketInEveryColumn) {
  record(0);
  ASSERT_EQ(usedBuckets(), 1);
  const MethodStatsBucket* b = bucketOf(0);
  ASSERT_NE(b, nullptr);
  for (const auto& c : b->counts) EXPECT_EQ(c.load(), 1u);
}

TEST_F(StatsFixture, TwentyFourthKeyWidensToTwelveBuckets) {
  for (std::uint32_t v = 0; v < 1150; v += 50) record(v);
  EXPECT_EQ(usedBuckets(), 23);
  EXPECT_EQ(method._stats.width(), 50u);
  record(1150);
  EXPECT_EQ(method._stats.width(), 100u);
  EXPECT_EQ(usedBuckets(), 12);
  // Every call is still counted once in the runnable and total columns.
  std::uint32_t runnable = 0, total = 0, waiting = 0;
  for (const MethodStatsBucket& b : method._stats.table()->buckets) {
    runnable += b.counts[STATS_RUNNABLE].load();
    total += b.counts[STATS_TOTAL].load();
    waiting += b.counts[STATS_WAITING].load();
  }
  EXPECT_EQ(runnable, 24u);
  EXPECT_EQ(total, 24u);
  EXPECT_EQ(waiting, 24u);  // all in the bucket of key 0
  EXPECT_EQ(bucketOf(1100)->counts[STATS_RUNNABLE].load(), 2u);
}

TEST_F(StatsFixture, ExtremesPerColumn) {
  record(70, 5, 0, 3);
  record(20, 9, 0, 1);
  const MethodStatsExtremes* e = method._stats.extremes();
  EXPECT_EQ(e->values[STATS_RUNNABLE].minimum.load(), 20u);
  EXPECT_EQ(e->values[STATS_RUNNABLE].maximum.load(), 70u);
  EXPECT_EQ(e->values[STATS_RUNNABLE].sum.load(), 90u);
  EXPECT_EQ(e->values[STATS_WAITING].minimum.load(), 5u);
  EXPECT_EQ(e->values[STATS_BLOCKED].minimum.load(), 0u);
  EXPECT_EQ(e->values[STATS_TOTAL].minimum.load(), 30u);
  EXPECT_EQ(e->values[STATS_TOTAL].maximum.load(), 78u);
}

TEST_F(StatsFixture, FilteredAndAgentMethodsRecordNothing) {
  ClassData agent("com.mervolant.agent.X", 0);
  agent._agentClass = 1;
  MethodDesc agentMethod;
  agentMethod.init(&agent, "m", 1, "()V", 3, nullptr, nullptr);
  MethodDesc ignored;
  ignored.init(&owner, "n", 1, "()V", 3, nullptr, nullptr);
  ignored._ignored = 1;
  MethodDesc filtered;
  filtered.init(&owner, "f", 1, "()V", 3, nullptr, nullptr);
  filtered._filterState = 2;
  const std::uint32_t t[4] = {1, 2, 3, 4};
  for (MethodDesc* m : {&agentMethod, &ignored, &filtered}) {
    recordMethodStats(nullptr, &session, m, t);
    EXPECT_EQ(m->_stats.table(), nullptr) << m->_name;
  }
  gAgentOptions.sampleAgent = true;
  recordMethodStats(nullptr, &session, &agentMethod, t);
  gAgentOptions.sampleAgent = false;
  EXPECT_NE(agentMethod._stats.table(), nullptr);
}

TEST_F(StatsFixture, ConcurrentRecordersWithWideningLoseNoCount) {
  constexpr int kThreads = 8;
  constexpr std::uint32_t kCalls = 20000;
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([this, n] {
      for (std::uint32_t i = 0; i < kCalls; ++i) record((i * 37 + static_cast<std::uint32_t>(n)) % 100000, 1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GT(method._stats.width(), 50u);
  std::uint64_t counts[STATS_COLUMNS] = {};
  for (const MethodStatsBucket& b : method._stats.table()->buckets) {
    for (int i = 0; i < STATS_COLUMNS; ++i) counts[i] += b.counts[i].load();
  }
  for (int i = 0; i < STATS_COLUMNS; ++i) EXPECT_EQ(counts[i], kThreads * kCalls) << "column " << i;
  EXPECT_EQ(method._stats.extremes()->values[STATS_WAITING].sum.load(), kThreads * kCalls);
}

TEST_F(StatsFixture, StreamRoundTripAndOldVersions) {
  std::vector<char> none = written([&](DataWriter& w) { writeMethodStats(w, &method); });
  EXPECT_EQ(none, std::vector<char>(4, 0));

  record(120, 0, 7, 0);
  std::vector<char> bytes = written([&](DataWriter& w) { writeMethodStats(w, &method); });
  ASSERT_EQ(bytes.size(), 4u + 23 * 24 + 5 * 16);

  MethodDesc copy;
  copy.init(&owner, "m", 1, "()V", 3, nullptr, nullptr);
  readMethodStats(*readerOver(bytes), &copy, 57);
  ASSERT_NE(copy._stats.table(), nullptr);
  EXPECT_EQ(written([&](DataWriter& w) { writeMethodStats(w, &copy); }), bytes);

  MethodDesc old;
  old.init(&owner, "m", 1, "()V", 3, nullptr, nullptr);
  readMethodStats(*readerOver(bytes), &old, 22);
  EXPECT_EQ(old._stats.table(), nullptr);
}

TEST_F(StatsFixture, UnsetMinimumIsWrittenAsZeroAndResetClears) {
  record(10);
  method._stats.reset();
  EXPECT_EQ(usedBuckets(), 0);
  std::vector<char> bytes = written([&](DataWriter& w) { writeMethodStats(w, &method); });
  auto r = readerOver(bytes);
  EXPECT_EQ(r->readInt(), 50);
  for (int i = 0; i < 23 * 6; ++i) r->readInt();
  EXPECT_EQ(r->readLong(), 0);
  EXPECT_EQ(r->readInt(), 0);  // the unset minimum
  EXPECT_EQ(r->readInt(), 0);
}

} // namespace
} // namespace mervolant
