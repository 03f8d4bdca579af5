#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/FakeJvmti.h"
#include "core/LiveProfilingSession.h"
#include "core/LockSet.h"
#include "core/StartupState.h"

namespace mervolant {
namespace {

using Log = std::vector<std::string>;

class LockSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gJvmtiEnv.store(fake.env());
    ASSERT_EQ(createStartupMonitor(fake.env()), JVMTI_ERROR_NONE);
  }
  void TearDown() override {
    gJvmtiEnv.store(nullptr);
    gLockSet.created.store(false);
  }
  void createSet() {
    createLockSetMonitors(fake.env());
    fake.clearLog();
  }

  test::FakeJvmti fake;
  LiveProfilingSession session;
};

TEST_F(LockSetTest, BeforeTheSetExistsEveryMaskTakesTheStartupMonitor) {
  for (LockMask mask : {0u, CLASS_LOCK, THREAD_LOCK | HEAP_LOCK | MONITOR_TREE_LOCK}) {
    fake.clearLog();
    session.lock(mask, nullptr);
    session.unlock(mask, nullptr);
    EXPECT_EQ(fake.log(), (Log{"enter _mervolant_startup", "exit _mervolant_startup"})) << "mask " << mask;
  }
}

TEST_F(LockSetTest, ReleasingSomeBitsKeepsTheStartupMonitorForTheOthers) {
  session.lock(CLASS_LOCK | HEAP_LOCK, nullptr);
  session.unlock(HEAP_LOCK, nullptr);
  EXPECT_EQ(fake.log(), (Log{"enter _mervolant_startup"}));
  session.lock(HEAP_LOCK, nullptr);
  session.unlock(HEAP_LOCK, nullptr);
  EXPECT_EQ(fake.log(), (Log{"enter _mervolant_startup"}));
  session.unlock(CLASS_LOCK, nullptr);
  EXPECT_EQ(fake.log(), (Log{"enter _mervolant_startup", "exit _mervolant_startup"}));
}

TEST_F(LockSetTest, CreationHoldsTheStartupMonitorAndMakesTheEightInOrder) {
  createLockSetMonitors(fake.env());
  EXPECT_EQ(fake.log(), (Log{"enter _mervolant_startup", "exit _mervolant_startup"}));
  EXPECT_TRUE(gLockSet.created.load());
  const char* names[] = {"_mervolant_heap", "_mervolant_class", "_mervolant_thread", "_mervolant_sleep",
                         "_mervolant_dead_threads", "_mervolant_snapshot", "_mervolant_monitor",
                         "_mervolant_monitor_tree"};
  jrawMonitorID ids[] = {gLockSet.heap, gLockSet.classes, gLockSet.thread, gLockSet.sleep,
                         gLockSet.deadThreads, gLockSet.snapshot, gLockSet.monitor, gLockSet.monitorTree};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(reinterpret_cast<test::FakeJvmti::Monitor*>(ids[i])->name, names[i]);
  }
}

TEST_F(LockSetTest, MasksEnterInFixedOrderAndLeaveInReverse) {
  createSet();
  struct Case {
    LockMask mask;
    Log expected;
  } cases[] = {
      {0, {}},
      {CLASS_LOCK | THREAD_LOCK,
       {"enter _mervolant_thread", "enter _mervolant_class", "exit _mervolant_class", "exit _mervolant_thread"}},
      {63,
       {"enter _mervolant_dead_threads", "enter _mervolant_thread", "enter _mervolant_class", "enter _mervolant_heap",
        "enter _mervolant_monitor", "enter _mervolant_monitor_tree", "exit _mervolant_monitor_tree",
        "exit _mervolant_monitor", "exit _mervolant_heap", "exit _mervolant_class", "exit _mervolant_thread",
        "exit _mervolant_dead_threads"}},
      {MONITOR_TREE_LOCK | HEAP_LOCK,
       {"enter _mervolant_heap", "enter _mervolant_monitor_tree", "exit _mervolant_monitor_tree",
        "exit _mervolant_heap"}},
  };
  for (const Case& c : cases) {
    fake.clearLog();
    session.lock(c.mask, nullptr);
    session.unlock(c.mask, nullptr);
    EXPECT_EQ(fake.log(), c.expected) << "mask " << c.mask;
  }
}

// A thread that waits for the start-up monitor while the set is created must
// leave the monitor it entered: it moves to the real set once inside.
TEST_F(LockSetTest, ThreadWaitingDuringTheSwitchLeavesWhatItEntered) {
  fake.env()->RawMonitorEnter(gLockSet.startup);  // the creator's hold
  std::thread waiter([&] {
    session.lock(CLASS_LOCK, nullptr);
    session.unlock(CLASS_LOCK, nullptr);
  });
  while (!fake.hasWaiterFor("_mervolant_startup")) std::this_thread::yield();
  createLockSetMonitors(fake.env());  // re-entrant: this thread holds it
  fake.env()->RawMonitorExit(gLockSet.startup);
  waiter.join();

  Log log = fake.log();
  for (const std::string& line : log) EXPECT_NE(line.rfind("bad exit", 0), 0u) << line;
  int startupEnters = 0;
  int startupExits = 0;
  for (const std::string& line : log) {
    if (line == "enter _mervolant_startup") ++startupEnters;
    if (line == "exit _mervolant_startup") ++startupExits;
  }
  EXPECT_EQ(startupEnters, startupExits);
  EXPECT_NE(std::find(log.begin(), log.end(), "enter _mervolant_class"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "exit _mervolant_class"), log.end());
}

TEST_F(LockSetTest, FailedMonitorCreationEndsTheProcessWithCode1) {
  fake.failCreate();
  EXPECT_EXIT(createLockSetMonitors(fake.env()), ::testing::ExitedWithCode(1),
              "Could not initialize monitor \\(code: 110\\)\\. Aborting");
}

#if MV_LOCK_ORDER_CHECK_ENABLED
TEST(LockOrderCheck, AddingOnlyLaterBitsIsAllowed) {
  struct Case {
    LockMask held;
    LockMask add;
    bool ok;
  } cases[] = {
      {0, 63, true},
      {THREAD_LOCK, HEAP_LOCK, true},                        // the heap dump's walk
      {DEAD_THREADS_LOCK | THREAD_LOCK, CLASS_LOCK, true},
      {THREAD_LOCK | HEAP_LOCK, THREAD_LOCK | MONITOR_LOCK, true},  // re-entering a held bit
      {HEAP_LOCK, HEAP_LOCK, true},
      {HEAP_LOCK, CLASS_LOCK, false},
      {CLASS_LOCK, THREAD_LOCK, false},
      {MONITOR_TREE_LOCK, MONITOR_LOCK, false},
      {THREAD_LOCK, DEAD_THREADS_LOCK | MONITOR_LOCK, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lockorder::mayAdd(c.held, c.add), c.ok) << c.held << " + " << c.add;
  }
}

TEST_F(LockSetTest, CheckerTracksHeldBitsPerThread) {
  createSet();
  session.lock(THREAD_LOCK, nullptr);
  session.lock(HEAP_LOCK, nullptr);
  EXPECT_EQ(lockorder::heldByThisThread(), THREAD_LOCK | HEAP_LOCK);
  std::thread other([] { EXPECT_EQ(lockorder::heldByThisThread(), 0u); });
  other.join();
  session.unlock(HEAP_LOCK, nullptr);
  session.unlock(THREAD_LOCK, nullptr);
  EXPECT_EQ(lockorder::heldByThisThread(), 0u);
}

TEST_F(LockSetTest, CheckerStopsAnInversion) {
  createSet();
  EXPECT_DEATH(
      {
        session.lock(HEAP_LOCK, nullptr);
        session.lock(CLASS_LOCK, nullptr);
      },
      "lockOrderKept");
}
#endif

} // namespace
} // namespace mervolant
