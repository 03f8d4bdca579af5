#include <gtest/gtest.h>

#include "runtime/FatalAssert.h"

TEST(FatalAssertDeathTest, ReportsExpressionFileAndLine) {
  int* handle = nullptr;
  EXPECT_DEATH(MV_ASSERT_NOT_NULL(handle),
               "Mervolant> Assertion failed: handle, file .*FatalAssertTest.cpp, line [0-9]+");
  EXPECT_DEATH(MV_ASSERT(1 + 1 == 3), "Mervolant> Assertion failed: 1 \\+ 1 == 3");
}

TEST(FatalAssert, TrueConditionDoesNothing) {
  int x = 1;
  MV_ASSERT(x == 1);
  MV_ASSERT_NOT_NULL(&x);
  SUCCEED();
}
