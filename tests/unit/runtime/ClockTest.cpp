#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/BasicType.h"
#include "runtime/Clock.h"

namespace mervolant {
namespace {

// The process's first call of currentTimeMicros is made by many threads at
// once (this binary calls it nowhere else before this test): every thread's
// first value lies near the one shared zero, and each thread's values never
// decrease.
TEST(ClockTest, ConcurrentFirstUseSharesOneZeroAndNeverDecreases) {
  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::int64_t> firsts(kThreads);
  std::vector<std::int64_t> lasts(kThreads);
  std::vector<int> decreases(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      std::int64_t prev = currentTimeMicros();
      firsts[t] = prev;
      for (int i = 0; i < 20000; ++i) {
        const std::int64_t now = currentTimeMicros();
        decreases[t] += now < prev ? 1 : 0;
        prev = now;
      }
      lasts[t] = prev;
    });
  }
  while (ready.load() < kThreads) {
    std::this_thread::yield();
  }
  go.store(true, std::memory_order_release);
  for (std::thread& th : threads) {
    th.join();
  }
  const std::int64_t after = currentTimeMicros();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(decreases[t], 0) << "thread " << t;
    EXPECT_GE(firsts[t], 0) << "no thread saw a clock started after its own first read";
    EXPECT_LE(firsts[t], lasts[t]);
    EXPECT_LE(lasts[t], after);
  }
  // Counted from its first use: well under a minute have passed.
  EXPECT_LT(after, 60LL * 1000 * 1000);
  EXPECT_EQ(getPlatformId(), 1) << "not a Windows NT-family system";
  EXPECT_TRUE(isThreadCpuTimePlatform()) << "Linux keeps a CPU-time clock per thread";
}

TEST(BasicTypeTest, SignatureCharactersAndSizes) {
  struct Case {
    char signature;
    int code;
    int size;
  };
  const Case cases[] = {{'L', 2, 8}, {'[', 2, 8}, {'Z', 4, 1}, {'C', 5, 2}, {'F', 6, 4}, {'D', 7, 8},
                        {'B', 8, 1}, {'S', 9, 2},  {'I', 10, 4}, {'J', 11, 8}, {'V', 0, 0}, {'X', 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(getBasicTypeFromSignature(c.signature), c.code) << c.signature;
    EXPECT_EQ(getBasicTypeSize(c.code), c.size) << c.signature;
  }
  for (int code : {0, 1, 3, 12, 255, -1}) {
    EXPECT_EQ(getBasicTypeSize(code), 0) << code;
  }
}

TEST(BasicTypeTest, StringPairLessOrdersByFirstThenSecond) {
  using P = std::pair<const char*, const char*>;
  StringPairLess less;
  EXPECT_TRUE(less(P{"a", "z"}, P{"b", "a"}));
  EXPECT_FALSE(less(P{"b", "a"}, P{"a", "z"}));
  EXPECT_TRUE(less(P{"a", "a"}, P{"a", "b"}));
  std::string x = "same";
  std::string y = "same";
  EXPECT_FALSE(less(P{x.c_str(), "k"}, P{y.c_str(), "k"})) << "equal pairs are one key";
  EXPECT_FALSE(less(P{y.c_str(), "k"}, P{x.c_str(), "k"}));
  EXPECT_TRUE(less(P{"a", "x"}, P{"\xE9", "a"})) << "bytes compare unsigned";
  EXPECT_TRUE(less(P{"ab", "z"}, P{"abc", "a"})) << "a prefix comes first";
}

} // namespace
} // namespace mervolant
