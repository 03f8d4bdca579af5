/*
 * Checks helpers of startup and of the Java bridge, mostly with tables of inputs and expected
 * results: the jar path derived from the library path, the code seeded from a thread's JVMTI state
 * bits, and the int array built from method id entries. Only the module path test depends on the
 * running binary.
 */
#include <gtest/gtest.h>

#include "core/JavaBridge.h"
#include "core/Startup.h"
#include "platform/ModulePath.h"

namespace mervolant {
namespace {

TEST(Startup, AgentJarIsOneDirectoryAboveTheLibrarysDirectory) {
  // The last two path components are dropped with the slashes before them, whatever the library is
  // called. "/a//b//lib//x.so" leaves "/a//b", inner double slash kept, and "/lib/..." leaves
  // nothing, so the jar lands in the root.
  struct Case {
    const char* library;
    const char* jar;
  } cases[] = {
      {"/opt/mv/build/lib/libmervolantti.so", "/opt/mv/build/agent.jar"},
      {"/opt/mv/lib/librenamed-agent.so", "/opt/mv/agent.jar"},
      {"/lib/libmervolantti.so", "/agent.jar"},
      {"/a//b//lib//x.so", "/a//b/agent.jar"},
  };
  for (const Case& c : cases) EXPECT_EQ(agentJarPathFor(c.library), c.jar) << c.library;
}

TEST(Startup, ThisModulesPathIsFound) {
  std::string path = platform::pathOfThisModule();
  // front() on an empty string is undefined, so an empty path must end the test here.
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_NE(path.find("unit_core"), std::string::npos) << path;
}

TEST(Startup, SeededStateCodes) {
  struct Case {
    jint state;
    char code;
  } cases[] = {
      {JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE, '?'},
      {JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE | JVMTI_THREAD_STATE_IN_NATIVE, '?'},
      {JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER, '@'},
      {JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_WAITING | JVMTI_THREAD_STATE_SLEEPING |
           JVMTI_THREAD_STATE_WAITING_WITH_TIMEOUT,
       'A'},
      {JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_WAITING | JVMTI_THREAD_STATE_IN_OBJECT_WAIT, 'A'},
      {JVMTI_THREAD_STATE_TERMINATED, 0},
      {0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(seededStateCode(c.state), c.code) << std::hex << c.state;
}

TEST(JavaBridge, MethodIdArrays) {
  // An empty set gives no array.
  EXPECT_TRUE(methodIdArrayElements({}, 0, 10000, true).empty());
  // Index 5 in a set of 3 is left out; a filtered class's split method is
  // negated, a complexity method is not.
  std::vector<MethodIdEntry> entries = {{0, 10003, true}, {1, 10007, false}, {5, 10001, false}, {-1, 10002, false}};
  // Each value is the id minus the base: 10003 - 10000 = 3, negated to -3, and 10007 gives 7.
  // Index 2 has no entry and stays 0; index -1 is dropped like 5.
  EXPECT_EQ(methodIdArrayElements(entries, 3, 10000, true), (std::vector<std::int32_t>{-3, 7, 0}));
  // For a class that is not filtered the split flag has no effect: 10003 - 20000 = -9997 keeps its
  // sign.
  EXPECT_EQ(methodIdArrayElements(entries, 3, 20000, false), (std::vector<std::int32_t>{-9997, -9993, 0}));
  // An entry still without an interception id.
  EXPECT_EQ(methodIdArrayElements({{0, 0, true}}, 1, 10000, true), (std::vector<std::int32_t>{10000}));
}

} // namespace
} // namespace mervolant
