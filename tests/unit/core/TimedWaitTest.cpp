#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/FakeJvmti.h"
#include "core/LiveProfilingSession.h"
#include "core/LockSet.h"
#include "core/StartupState.h"

namespace mervolant {
namespace {

class TimedWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gJvmtiEnv.store(fake.env());
    ASSERT_EQ(createStartupMonitor(fake.env()), JVMTI_ERROR_NONE);
    createLockSetMonitors(fake.env());
    clearTimedWaitWake();
  }
  void TearDown() override {
    gJvmtiEnv.store(nullptr);
    gLockSet.created.store(false);
  }
  test::FakeJvmti fake;
};

// The VM-death keep-alive: a wake that arrives after the waiter checked its
// condition but before it waits must still end the wait.
TEST_F(TimedWaitTest, WakeBeforeTheWaitIsNotLost) {
  wakeTimedWait();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    timedWait(gSession, 0, nullptr);
    done = true;
  });
  waiter.join();
  EXPECT_TRUE(done.load());
}

TEST_F(TimedWaitTest, WaitOfZeroLastsUntilTheWakeFlag) {
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    timedWait(gSession, 0, nullptr);
    done = true;
  });
  // It keeps waiting in steps while nobody wakes it.
  while (fake.waitCalls() < 3) std::this_thread::yield();
  EXPECT_FALSE(done.load());
  wakeTimedWait();
  waiter.join();
  EXPECT_TRUE(done.load());
}

TEST_F(TimedWaitTest, WaitsWithoutJvmtiUseSleepsAndStillSeeTheWake) {
  gJvmtiEnv.store(nullptr);
  wakeTimedWait();
  timedWait(gSession, 0, nullptr);  // returns: the flag is set
  timedWait(gSession, 1, nullptr);
  SUCCEED();
}

} // namespace
} // namespace mervolant
