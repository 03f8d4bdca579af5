#include "cpu/ThreadLifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/ProfilingSession.h"
#include "core/StartupState.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/LiveThreadManager.h"
#include "support/FakeThreadStorage.h"
#include "support/ScratchDirectory.h"

namespace mervolant {
namespace {

std::map<jthread, void*>& gStorage = test::threadStorage();

// Thread ends of listed records through the JVMTI callback, with a fake
// JVMTI (thread-local storage, raw monitors that do nothing) and a JNI
// environment that is never called.
struct ThreadEnds : ::testing::Test {
  jvmtiInterface_1_ table{};
  _jvmtiEnv ti{};
  JNINativeInterface_ jniTable{};
  JNIEnv jni{};
  ProfilingSession session;

  void SetUp() override {
    test::fillThreadStorageTable(table);
    ti.functions = &table;
    std::memset(&jniTable, 0, sizeof jniTable);
    jni.functions = &jniTable;
    gJvmtiEnv.store(&ti);
  }
  void TearDown() override {
    for (LiveThreadManager* r : threadRecordList()) delete r;
    threadRecordList().clear();
    liveThreadRecordList().clear();
    gStorage.clear();
    gJvmtiEnv.store(nullptr);
  }
  // A listed live record of the thread `id`.
  LiveThreadManager* start(std::intptr_t id) {
    auto* r = new LiveThreadManager(&session, nullptr);
    threadRecordList().push_back(r);
    liveThreadRecordList().push_back(r);
    gStorage[reinterpret_cast<jthread>(id)] = r;
    return r;
  }
  void end(std::intptr_t id) { onThreadEnd(&ti, &jni, reinterpret_cast<jthread>(id)); }
  static bool listed(const std::vector<LiveThreadManager*>& list, const LiveThreadManager* r) {
    return std::find(list.begin(), list.end(), r) != list.end();
  }
};

// An ended thread that recorded nothing is freed at once and leaves both
// lists; one with data stays listed (not among the live records the sampler
// walks) and counts toward the bound of ended threads in memory.
TEST_F(ThreadEnds, EmptyRecordsGoAtOnceAndRecordsWithDataStay) {
  LiveThreadManager* empty = start(0x10);
  LiveThreadManager* waited = start(0x20);
  LiveThreadManager* ran = start(0x30);
  LiveThreadManager* running = start(0x40);
  waited->_timing.waitingCount = 1;
  ran->_cpuRoot->addChild(reinterpret_cast<MethodDesc*>(0x99), 0, &ran->_pool)->time = 5;
  for (std::intptr_t id : {0x10, 0x20, 0x30}) end(id);
  EXPECT_FALSE(listed(threadRecordList(), empty));
  EXPECT_EQ(gStorage[reinterpret_cast<jthread>(0x10)], nullptr);
  EXPECT_EQ(threadRecordList(), (std::vector<LiveThreadManager*>{waited, ran, running}));
  EXPECT_EQ(liveThreadRecordList(), (std::vector<LiveThreadManager*>{running}));
  EXPECT_EQ(ran->_endedNodes, 3);  // the CPU root, its child and the probe-event root
  EXPECT_EQ(waited->_endedNodes, 2);
}

// Past the bound of ended threads in memory the fold takes them at once,
// whatever their age, and the bound is clear again.
TEST_F(ThreadEnds, EndedThreadsPastTheBoundAreFoldedAtOnce) {
  test::ScratchDirectory dir("mv-churn");
  CpuProfilingSession cpu(&session, dir.path().string());
  for (std::intptr_t i = 1; i <= kEndedRecordsInMemoryBound + 1; ++i) {
    start(i)->_timing.blockedCount = 1;
    end(i);
  }
  EXPECT_TRUE(endedThreadsOverBound());
  cpu.foldEndedThreads(threadRecordList(), gThreadClock.now(), nullptr, false);
  EXPECT_TRUE(endedThreadsOverBound()) << "none is ten seconds old";
  cpu.foldEndedThreads(threadRecordList(), gThreadClock.now(), nullptr, true);
  EXPECT_FALSE(endedThreadsOverBound());
  for (LiveThreadManager* r : threadRecordList()) {
    EXPECT_GE(r->_deadFileOffset, 0);
    EXPECT_EQ(r->_cpuRoot, nullptr);
  }
}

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
