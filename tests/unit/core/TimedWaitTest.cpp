#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/EmbeddedJvm.h"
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
  // A wait in the 200 ms steps of a wait of 0 that has not seen the wake.
  bool waitedInSteps() {
    std::vector<jlong> waits = fake.waitMillis();
    return std::find(waits.begin(), waits.end(), 200) != waits.end();
  }
  test::FakeJvmti fake;
};

// The VM-death keep-alive: a wake that arrives after the waiter checked its
// condition but before it waits must still end the wait: the wait of 0 then
// makes only its closing wait of 100 ms, never a step waiting for the flag.
TEST_F(TimedWaitTest, WakeBeforeTheWaitIsNotLost) {
  wakeTimedWait();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    timedWait(gSession, 0, nullptr);
    done = true;
  });
  while (!done.load() && !waitedInSteps()) std::this_thread::yield();
  const bool lost = !done.load();
  if (lost) wakeTimedWait();  // lets the waiter end
  waiter.join();
  EXPECT_FALSE(lost) << "the wait of 0 waited for a wake that had already come";
  EXPECT_EQ(fake.waitMillis(), std::vector<jlong>{100});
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
  // Steps of 200 ms, then one closing wait of 100 ms.
  std::vector<jlong> waits = fake.waitMillis();
  ASSERT_GE(waits.size(), 4u);
  EXPECT_EQ(waits.back(), 100);
  waits.pop_back();
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 200), static_cast<long>(waits.size()));
}

// The library as the front end loads it: no JVMTI, the waits are
// Thread.sleep calls. A thread that was interrupted ends its sleep at once
// with an InterruptedException: the interrupt is then used up, and the wait
// clears the exception.
class TimedWaitWithoutJvmtiTest : public test::JvmTest {
 protected:
  void SetUp() override {
    test::JvmTest::SetUp();
    if (HasFatalFailure()) return;
    gJvmtiEnv.store(nullptr);
    clearTimedWaitWake();
    threadClass = findClass("java/lang/Thread");
    ASSERT_NE(threadClass, nullptr);
  }
  void TearDown() override {
    clearTimedWaitWake();
    test::JvmTest::TearDown();
  }
  void interruptCurrentThread() {
    jmethodID current = env()->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;");
    jobject self = env()->CallStaticObjectMethod(threadClass, current);
    env()->CallVoidMethod(self, env()->GetMethodID(threadClass, "interrupt", "()V"));
  }
  // Thread.interrupted(): tests and clears the flag.
  bool takeInterrupt() {
    return env()->CallStaticBooleanMethod(threadClass,
                                          env()->GetStaticMethodID(threadClass, "interrupted", "()Z")) != JNI_FALSE;
  }
  jclass threadClass = nullptr;
};

TEST_F(TimedWaitWithoutJvmtiTest, WaitsAreJavaSleepsThatLeaveNoExceptionPending) {
  struct Case {
    const char* name;
    std::int32_t ms;
  };
  // The timed wait; a wait of 0 after the wake (its closing sleep of 100 ms).
  for (const Case& c : {Case{"timed", 20000}, Case{"zero after the wake", 0}}) {
    if (c.ms == 0) wakeTimedWait();
    interruptCurrentThread();
    timedWait(gSession, c.ms, env());
    const bool pending = env()->ExceptionCheck() != JNI_FALSE;
    if (pending) env()->ExceptionClear();
    EXPECT_FALSE(pending) << c.name;
    EXPECT_FALSE(takeInterrupt()) << c.name << ": the interrupt is still there, no Thread.sleep ran";
  }
}

} // namespace
} // namespace mervolant
