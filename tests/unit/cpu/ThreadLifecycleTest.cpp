#include "cpu/ThreadLifecycle.h"

#include <gtest/gtest.h>

namespace mervolant {
namespace {

TEST(ThreadExclusion, NamesAndGroups) {
  struct Case {
    const char* name;
    const char* group;
    ThreadExclusionContext context;
    bool excluded;
  };
  ThreadExclusionContext plain;
  ThreadExclusionContext agentThreads;
  agentThreads.agentThreads = true;
  ThreadExclusionContext system;
  system.showSystemThreads = true;
  ThreadExclusionContext ibm;
  ibm.ibmThreadStates = true;
  ThreadExclusionContext jrockit;
  jrockit.jrockit = true;
  const Case cases[] = {
      {"_mervolant_native_comm", "main", plain, true},
      {"_MERVOLANT_x", "main", plain, true},
      {"_Halvorin worker", "main", plain, true},
      {"_mervolant_native_comm", "main", agentThreads, false},
      {"_mervolant_native_comm", "main", system, true},
      {"main", "main", plain, false},
      {"DestroyJavaVM", "main", plain, true},
      {"DestroyJavaVM", "main", system, false},
      {"Reference Handler", "system", plain, true},
      {"Reference Handler", "system", system, false},
      {"Common-Cleaner", "InnocuousThreadGroup", plain, true},
      {"Common-Cleaner", "main", plain, false},
      {"AWT-Shutdown", "main", plain, true},
      {"Attach API wait loop", "main", plain, false},
      {"Attach API wait loop", "main", ibm, true},
      {"file lock watchdog", "main", ibm, true},
      {"file lock watchdog", "other", ibm, false},
      {"JFR request timer", "main", jrockit, true},
      {"JFR request timer", "main", plain, false},
      {nullptr, nullptr, plain, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isExcludedThread(c.name, c.group, c.context), c.excluded)
        << (c.name != nullptr ? c.name : "(null)") << " in " << (c.group != nullptr ? c.group : "(null)");
  }
}

TEST(ThreadExclusion, JavaFxThreadName) {
  EXPECT_TRUE(isJavaFxThreadName("JavaFX Application Thread"));
  EXPECT_FALSE(isJavaFxThreadName("JavaFX Application Thread 2"));
  EXPECT_FALSE(isJavaFxThreadName(nullptr));
}

} // namespace
} // namespace mervolant
