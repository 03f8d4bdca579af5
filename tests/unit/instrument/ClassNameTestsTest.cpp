#include "instrument/ClassNameTests.h"

#include <gtest/gtest.h>

using namespace mervolant;

TEST(ClassNameTests, LambdaAndInvokeClasses) {
  struct Case {
    const char* name;
    bool expected;
  } cases[] = {
      {"java/lang/invoke/MethodHandle", true},
      {"java/lang/invokeXYZ", true},
      {"java/lang/Invoke", false},
      {"java/lang/invok", false},
      {"com/acme/Main$$Lambda$14/0x0000000800c03000", true},
      {"com/acme/Main$Lambda$1", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLambdaOrInvokeClass(c.name), c.expected) << c.name;
  EXPECT_FALSE(isLambdaOrInvokeClass(nullptr));
  EXPECT_FALSE(isPlatformExcludedClass("apple/laf/Foo"));
  EXPECT_FALSE(isPlatformExcludedClass("sun/misc/Unsafe"));
}
