#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/FakeJvmti.h"
#include "comm/CommState.h"
#include "comm/Communicator.h"
#include "wiring/JvmtiEvents.h"
#include "core/LiveProfilingSession.h"
#include "core/LockSet.h"
#include "core/StartupState.h"

namespace mervolant {
namespace {

// On attach the VM runs while the events are switched on: the callbacks must
// be in place before the first event is enabled, or events in between are lost.
TEST(JvmtiEvents, CallbacksAreInstalledBeforeAnyEventIsEnabled) {
  test::FakeJvmti fake;
  gJvmtiEnv.store(fake.env());
  gJvmti11 = true;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(enableCapabilitiesAndEvents(true));
  std::string console = ::testing::internal::GetCapturedStderr();
  gJvmtiEnv.store(nullptr);

  std::vector<std::string> log = fake.log();
  auto callbacks = std::find(log.begin(), log.end(), "callbacks");
  ASSERT_NE(callbacks, log.end());
  auto firstEvent = std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("event ", 0) == 0; });
  ASSERT_NE(firstEvent, log.end());
  EXPECT_LT(callbacks - log.begin(), firstEvent - log.begin());
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("event ", 0) == 0; }), 13);
  EXPECT_NE(std::find(log.begin(), log.end(), "prefix __vyk_nmp_"), log.end());
  EXPECT_EQ(console,
            "Mervolant> Enabling native methods instrumentation.\n"
            "Mervolant> Can retransform classes.\n"
            "Mervolant> Can retransform any class.\n");
}

// Linux gives per-thread CPU times: the thread's own CPU time is read from
// the JVM whenever the JVM grants the capability.
TEST(JvmtiEvents, ThreadCpuTimeComesFromTheJvmWhenTheCapabilityIsGranted) {
  for (bool refused : {false, true}) {
    test::FakeJvmti fake;
    if (refused) fake.refuseCapabilities();
    gJvmtiEnv.store(fake.env());
    gThreadCpuTime.store(refused);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(enableCapabilitiesAndEvents(false));
    ::testing::internal::GetCapturedStderr();
    gJvmtiEnv.store(nullptr);
    EXPECT_EQ(gThreadCpuTime.load(), !refused) << "refused " << refused;
  }
  gThreadCpuTime.store(false);
}

class IdleCommunicator : public Communicator {
 public:
  explicit IdleCommunicator(ProfilingSession* session) : Communicator(session) {}
  void disconnect() override {}
  bool connect(jobject) override { return false; }
};

// A front end that started a session and asked to keep the VM alive holds the
// VM's end until it disconnects; the disconnect is told to clean up.
TEST(JvmtiEvents, VmDeathWaitsForTheFrontEndThatKeepsTheVmAlive) {
  test::FakeJvmti fake;
  gJvmtiEnv.store(fake.env());
  ASSERT_EQ(createStartupMonitor(fake.env()), JVMTI_ERROR_NONE);
  createLockSetMonitors(fake.env());
  IdleCommunicator communicator(gSession);
  communicator.setState(COMM_SESSION_STARTED);
  Communicator* saved = gSession->_communicator;
  gSession->_communicator = &communicator;
  gKeepVmAliveWish.store(true);
  gCleanUpOnDisconnect.store(false);
  wakeTimedWait();  // left over from an earlier connection: must not end the wait

  std::atomic<bool> returned{false};
  std::thread death([&] {
    onVMDeath(fake.env(), nullptr);
    returned = true;
  });
  while (fake.waitCalls() < 3) std::this_thread::yield();
  EXPECT_FALSE(returned.load());
  EXPECT_TRUE(gCleanUpOnDisconnect.load());
  // The front end disconnects.
  communicator.setState(COMM_CLOSED);
  wakeTimedWait();
  death.join();
  EXPECT_TRUE(returned.load());

  gSession->_communicator = saved;
  gKeepVmAliveWish.store(false);
  gCleanUpOnDisconnect.store(false);
  gJvmtiEnv.store(nullptr);
  gLockSet.created.store(false);
}

} // namespace
} // namespace mervolant
