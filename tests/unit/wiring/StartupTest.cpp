#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/FakeJvmti.h"
#include "comm/Communicator.h"
#include "core/AgentOptions.h"
#include "core/JavaBridge.h"
#include "core/LiveProfilingSession.h"
#include "core/LockSet.h"
#include "wiring/Startup.h"
#include "core/StartupState.h"
#include "platform/ModulePath.h"
#include "support/EmbeddedJvm.h"

namespace mervolant {
namespace {

TEST(Startup, AgentJarIsOneDirectoryAboveTheLibrarysDirectory) {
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
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_NE(path.find("unit_wiring"), std::string::npos) << path;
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

// A communicator that waits for a front end that never comes.
class WaitingCommunicator : public Communicator {
 public:
  explicit WaitingCommunicator(ProfilingSession* session) : Communicator(session) {}
  void disconnect() override {}
  bool connect(jobject) override { return false; }
};

// Without its communication thread no front end can ever connect, so the VM
// start must not wait for one.
TEST(Startup, NoWaitForAFrontEndWhenTheCommThreadCannotStart) {
  JNIEnv* env = test::embeddedJvmEnv();
  ASSERT_NE(env, nullptr) << test::embeddedJvmError();
  test::FakeJvmti fake;
  fake.answerRunAgentThread(JVMTI_ERROR_INVALID_THREAD);
  gJvmtiEnv.store(fake.env());
  ASSERT_EQ(createStartupMonitor(fake.env()), JVMTI_ERROR_NONE);
  createLockSetMonitors(fake.env());
  WaitingCommunicator communicator(gSession);
  Communicator* savedCommunicator = gSession->_communicator;
  gSession->_communicator = &communicator;
  bool savedNowait = gAgentOptions.nowait.exchange(false);

  // A start-up that still waits would never return: end the binary instead
  // of hanging it.
  std::mutex m;
  std::condition_variable cv;
  bool returned = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> g(m);
    if (!cv.wait_for(g, std::chrono::seconds(60), [&] { return returned; })) {
      std::printf("startCommThread kept waiting for a front end\n");  // stderr is captured
      std::fflush(stdout);
      std::_Exit(1);
    }
  });
  ::testing::internal::CaptureStderr();
  startCommThread(env);
  std::string console = ::testing::internal::GetCapturedStderr();
  {
    std::lock_guard<std::mutex> g(m);
    returned = true;
  }
  cv.notify_all();
  watchdog.join();

  gAgentOptions.nowait.store(savedNowait);
  gSession->_communicator = savedCommunicator;
  gJvmtiEnv.store(nullptr);
  gLockSet.created.store(false);
  EXPECT_EQ(env->ExceptionCheck(), JNI_FALSE);
  EXPECT_EQ(console, "Mervolant> Could not start thread _mervolant_native_comm (code: 10).\n");
  std::vector<std::string> log = fake.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "run thread 5"), log.end());
}

TEST(JavaBridge, MethodIdArrays) {
  // An empty set gives no array.
  EXPECT_TRUE(methodIdArrayElements({}, 0, 10000, true).empty());
  // Index 5 in a set of 3 is left out; a filtered class's split method is
  // negated, a complexity method is not.
  std::vector<MethodIdEntry> entries = {{0, 10003, true}, {1, 10007, false}, {5, 10001, false}, {-1, 10002, false}};
  EXPECT_EQ(methodIdArrayElements(entries, 3, 10000, true), (std::vector<std::int32_t>{-3, 7, 0}));
  EXPECT_EQ(methodIdArrayElements(entries, 3, 20000, false), (std::vector<std::int32_t>{-9997, -9993, 0}));
  // An entry still without an interception id.
  EXPECT_EQ(methodIdArrayElements({{0, 0, true}}, 1, 10000, true), (std::vector<std::int32_t>{10000}));
}

} // namespace
} // namespace mervolant
