#include "platform/PeriodicTimer.h"

#include <gtest/gtest.h>

namespace mervolant {
namespace {

TEST(PeriodicTimer, TicksAndTakesANewPeriodWhileRunning) {
  platform::PeriodicTimer timer;
  EXPECT_FALSE(timer.waitForTick());  // not started
  ASSERT_TRUE(timer.start(60000));
  ASSERT_TRUE(timer.running());
  // Re-armed from one minute to 1 ms: the next ticks come at the new period,
  // else this test would hang for a minute per wait.
  ASSERT_TRUE(timer.start(0));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(timer.waitForTick());
  timer.stop();
  EXPECT_FALSE(timer.running());
  EXPECT_FALSE(timer.waitForTick());
}

} // namespace
} // namespace mervolant
