#include <gtest/gtest.h>

#include "runtime/FatalAssert.h"

TEST(FatalAssertDeathTest, ReportsExpressionFileAndLine) {
  int* handle = nullptr;
  EXPECT_DEATH(MV_ASSERT_NOT_NULL(handle),
               "Mervolant> Assertion failed: handle, file .*FatalAssertTest.cpp, line [0-9]+");
  EXPECT_DEATH(MV_ASSERT(1 + 1 == 3), "Mervolant> Assertion failed: 1 \\+ 1 == 3");
}

// A condition that holds is evaluated once, prints nothing and lets the
// caller go on (the assertion stays active in optimised builds).
TEST(FatalAssert, TrueConditionDoesNothing) {
  int evaluated = 0;
  int lookups = 0;
  int x = 1;
  testing::internal::CaptureStderr();
  MV_ASSERT(++evaluated == 1);
  MV_ASSERT_NOT_NULL((++lookups, &x));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(lookups, 1);
}
