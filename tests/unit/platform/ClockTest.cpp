#include <gtest/gtest.h>

#include "platform/Clock.h"

using namespace mervolant::platform;

TEST(PlatformClock, CounterIsMonotonicWithKnownFrequency) {
  ASSERT_GT(counterFrequency(), 0);
  std::int64_t prev = counterValue();
  for (int i = 0; i < 10000; ++i) {
    std::int64_t now = counterValue();
    ASSERT_GE(now, prev);
    prev = now;
  }
  EXPECT_GT(systemTickMillis(), 0);
  EXPECT_FALSE(isWindowsNtFamily());
}
