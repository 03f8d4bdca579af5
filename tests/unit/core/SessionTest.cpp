#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "core/LiveProfilingSession.h"

namespace mervolant {
namespace {

TEST(Session, LiveSessionStartsWithItsDefaults) {
  EXPECT_EQ(gSession->_port, 8849);
  EXPECT_EQ(gSession->_version, 57);
  EXPECT_EQ(gSession->_stackSize, 10000);
  EXPECT_EQ(gSession->_samplingStackSize, 1000);
  EXPECT_EQ(gSession->_sessionState, 1);
  EXPECT_EQ(gSession->_startTime.load(), -1);
  EXPECT_EQ(gSession->_communicator, nullptr);
  EXPECT_EQ(gSession->getInstanceId(nullptr), 0);
}

TEST(Session, StartTimeKeepsTheFirstUnlessForced) {
  ProfilingSession s;
  s.setStartTime(1000, false);
  std::int64_t wall = s._wallClockStart;
  EXPECT_EQ(s._startTime.load(), 1000);
  EXPECT_LE(std::llabs(wall - static_cast<std::int64_t>(std::time(nullptr))), 2);
  s.setStartTime(5000, false);
  EXPECT_EQ(s._startTime.load(), 1000);
  // Forced: a start 10 s in the past moves the wall-clock start back by 10 s.
  s.setStartTime(-10 * 1000 * 1000 + 5000, true);
  EXPECT_EQ(s._startTime.load(), -10 * 1000 * 1000 + 5000);
  EXPECT_NEAR(static_cast<double>(s._wallClockStart), static_cast<double>(wall - 10), 1.0);
}

} // namespace
} // namespace mervolant
