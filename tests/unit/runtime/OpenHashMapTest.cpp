#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/OpenHashMap.h"

namespace {

using ulib::kNotStored;
using ulib::kPresent;
using ulib::kStoredEmpty;

TEST(OpenHashMapTest, GrowsByDoublingFromTwoBuckets) {
  ulib::open_hash_map<long, std::int64_t> map;
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.find(1), map.size()) << "absent in a new table";

  auto first = map.insert(1);
  EXPECT_EQ(first, std::make_pair(1u, static_cast<int>(kStoredEmpty)));
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.upper_bound(), 1u);
  map.value(first.first) = 10;
  EXPECT_EQ(map.insert(1), std::make_pair(1u, static_cast<int>(kPresent)));
  EXPECT_EQ(map.count(), 1u);

  // Distinct keys grow the table whenever it is at its bound: 2 (1), 4 (2),
  // 8 (5), 16 (11), 32 (22), 64 (44).
  ulib::open_hash_map<long, std::int64_t> fresh;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> shapes;
  for (long key = 0; key < 45; ++key) {
    fresh[key * 3] = key;
    shapes.emplace_back(fresh.size(), fresh.upper_bound());
  }
  auto shapeAfter = [&](int keys) { return shapes[static_cast<std::size_t>(keys - 1)]; };
  EXPECT_EQ(shapeAfter(1), std::make_pair(2u, 1u));
  EXPECT_EQ(shapeAfter(2), std::make_pair(4u, 2u));
  EXPECT_EQ(shapeAfter(3), std::make_pair(8u, 5u));
  EXPECT_EQ(shapeAfter(5), std::make_pair(8u, 5u));
  EXPECT_EQ(shapeAfter(6), std::make_pair(16u, 11u));
  EXPECT_EQ(shapeAfter(12), std::make_pair(32u, 22u));
  EXPECT_EQ(shapeAfter(23), std::make_pair(64u, 44u));
  EXPECT_EQ(shapeAfter(44), std::make_pair(64u, 44u));
  EXPECT_EQ(shapeAfter(45), std::make_pair(128u, 89u));
  EXPECT_EQ(fresh.count(), fresh.occupied());
  for (long key = 0; key < 45; ++key) {
    EXPECT_EQ(fresh[key * 3], key);
  }
  EXPECT_EQ(fresh.count(), 45u) << "operator[] of present keys adds nothing";
}

TEST(OpenHashMapTest, ProbesAtTriangularOffsets) {
  ulib::open_hash_set<long> set;
  for (long k : {0L, 2L, 4L, 6L}) {
    set.insert(k);
  }
  ASSERT_EQ(set.size(), 8u);
  for (long k : {0L, 2L, 4L, 6L}) {
    EXPECT_EQ(set.find(k), static_cast<std::uint32_t>(k)) << "home bucket";
  }
  EXPECT_EQ(set.insert(8), std::make_pair(1u, static_cast<int>(kStoredEmpty))) << "8 probes 0, then 1";
  EXPECT_EQ(set.size(), 8u);
  // The bound of 5 is reached: the next key grows the table to 16 first,
  // which moves 8 to its new home 8; 24 then probes 8 and 9.
  EXPECT_EQ(set.insert(24), std::make_pair(9u, static_cast<int>(kStoredEmpty)));
  EXPECT_EQ(set.size(), 16u);
  EXPECT_EQ(set.find(8), 8u);
  // 16 probes 0, 1; 32 probes 0, 1, 3.
  EXPECT_EQ(set.insert(16), std::make_pair(1u, static_cast<int>(kStoredEmpty)));
  EXPECT_EQ(set.insert(32), std::make_pair(3u, static_cast<int>(kStoredEmpty)));
  EXPECT_EQ(set.count(), 8u);
  EXPECT_EQ(set.occupied(), 8u);
  for (long k : {0L, 2L, 4L, 6L, 8L, 16L, 24L, 32L}) {
    EXPECT_EQ(set.key(set.find(k)), k);
  }
  EXPECT_EQ(set.find(48), set.size());
}

TEST(OpenHashMapTest, AgreesWithAReferenceMapAcrossManyResizes) {
  // Keys that share low bits collide heavily, so the in-place rehash has to
  // displace entries along probe chains.
  std::mt19937_64 rng(12345);
  ulib::open_hash_map<std::uint64_t, std::pair<std::int64_t, std::int64_t>> map;
  std::unordered_map<std::uint64_t, std::pair<std::int64_t, std::int64_t>> ref;
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t k = (rng() % 4096) * ((i % 3 == 0) ? 64 : 1) + ((rng() % 8) << 40);
    auto& v = map[k];
    v.first += 1;
    v.second += static_cast<std::int64_t>(k);
    auto& r = ref[k];
    r.first += 1;
    r.second += static_cast<std::int64_t>(k);
    if (i % 997 == 0) {
      ASSERT_EQ(map.count(), ref.size());
      ASSERT_EQ(map.occupied(), map.count()) << "no deleted buckets outlive a resize";
    }
  }
  ASSERT_EQ(map.count(), ref.size());
  for (const auto& [k, r] : ref) {
    const std::uint32_t b = map.find(k);
    ASSERT_NE(b, map.size()) << k;
    EXPECT_EQ(map.value(b), r) << k;
  }
  std::size_t live = 0;
  for (std::uint32_t b = 0; b < map.size(); ++b) {
    if (map.exists(b)) {
      ++live;
      EXPECT_EQ(ref.count(map.key(b)), 1u);
    }
  }
  EXPECT_EQ(live, ref.size());
  EXPECT_EQ(map.find(1ull << 50), map.size());
}

TEST(OpenHashMapTest, ErasedKeysAreGoneAndTheirBucketsReused) {
  // A path set: keys come and go in stack order, colliding on low bits.
  std::mt19937 rng(99);
  ulib::open_hash_set<std::uint64_t> set;
  std::vector<std::uint64_t> stack;
  std::uint32_t largest = 0;
  for (int i = 0; i < 50000; ++i) {
    if (stack.size() < 40 && (stack.empty() || rng() % 2 == 0)) {
      const std::uint64_t k = (rng() % 64) * 32;
      const auto r = set.insert(k);
      if (r.second == kPresent) continue;
      ASSERT_NE(r.second, kNotStored);
      stack.push_back(k);
    } else {
      const std::uint32_t b = set.find(stack.back());
      ASSERT_NE(b, set.size());
      set.erase(b);
      EXPECT_EQ(set.find(stack.back()), set.size());
      stack.pop_back();
    }
    ASSERT_EQ(set.count(), stack.size());
    for (std::uint64_t k : stack) ASSERT_NE(set.find(k), set.size());
    largest = std::max(largest, set.size());
  }
  EXPECT_LE(largest, 256u) << "deleted buckets are reused, the table does not keep growing";
  set.clear();
  EXPECT_EQ(set.count(), 0u);
  EXPECT_EQ(set.occupied(), 0u);
  for (std::uint64_t k : stack) EXPECT_EQ(set.find(k), set.size());
  EXPECT_EQ(set.insert(32).second, static_cast<int>(kStoredEmpty));
}

TEST(OpenHashMapTest, PointerKeysHashByTheirAddress) {
  static int cells[8];
  ulib::open_hash_map<int*, unsigned char> map;
  for (int i = 0; i < 8; ++i) {
    map[&cells[i]] = static_cast<unsigned char>(i + 1);
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(map[&cells[i]], i + 1);
  }
  EXPECT_EQ(map.count(), 8u);
  EXPECT_EQ(map.find(nullptr), map.size());
}

// Fails every allocation once `budget` successful ones have been made.
struct BudgetAllocator {
  static int budget;
  static bool spend() { return budget-- > 0; }
  static void* allocate(std::size_t n) { return spend() ? std::malloc(n) : nullptr; }
  static void* allocate_zeroed(std::size_t n) { return spend() ? std::calloc(1, n) : nullptr; }
  static void* reallocate(void* p, std::size_t n) { return spend() ? std::realloc(p, n) : nullptr; }
  static void release(void* p) { std::free(p); }
};
int BudgetAllocator::budget = 0;

std::string captureStdout(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(OpenHashMapTest, FailuresPrintNumberedLinesAndLeaveTheTableIntact) {
  // Header, then for each growth: flags, keys, values.
  BudgetAllocator::budget = 1 + 3 + 3;
  ulib::open_hash_map<long, long, BudgetAllocator> map;
  ASSERT_TRUE(map.ok());
  map[1] = 10;
  map[2] = 20; // second growth, to 4 buckets
  ASSERT_EQ(map.size(), 4u);
  // The table is at its bound of 2 and the next growth cannot get memory.
  const std::string out = captureStdout([&] {
    EXPECT_EQ(map.insert(4), std::make_pair(4u, static_cast<int>(kNotStored))) << "insert itself prints nothing";
    long& scratch = map[5];
    scratch = 99; // writable, and does not reach the table
  });
  EXPECT_EQ(out, "error in hashmap 4\n");
  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map.count(), 2u);
  EXPECT_EQ(map.find(5), map.size());
  EXPECT_EQ(map.value(map.find(1)), 10);
  EXPECT_EQ(map.value(map.find(2)), 20);

  BudgetAllocator::budget = 0;
  ulib::open_hash_map<long, long, BudgetAllocator> unusable;
  EXPECT_FALSE(unusable.ok());
  EXPECT_EQ(unusable.find(1), 0u);
  EXPECT_EQ(captureStdout([&] { unusable[1] = 1; }), "error in hashmap 4\n");
  EXPECT_EQ(captureStdout([] { ulib::reportHashmapError(0); }), "error in hashmap 0\n");
}

} // namespace
