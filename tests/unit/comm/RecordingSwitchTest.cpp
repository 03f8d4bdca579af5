// The thread-profiling and monitor-recording switches and the four JVMTI
// monitor events they leave enabled, against a fake JVMTI that logs them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/LiveCommunicator.h"
#include "comm/LiveRequests.h"
#include "heap/LiveHeapProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/RecordingState.h"
#include "core/SessionSettings.h"
#include "core/UpwardCalls.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/ThreadLifecycle.h"
#include "core/AgentOptions.h"
#include "support/FakeJvmti.h"
#include "core/LockSet.h"
#include "core/StartupState.h"

namespace mervolant {
namespace {

class CommRecordingSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    gJvmtiEnv.store(fake_.env());
    // Switching monitor recording on and off also visits the thread records
    // under the lock set.
    ASSERT_EQ(createStartupMonitor(fake_.env()), JVMTI_ERROR_NONE);
    createLockSetMonitors(fake_.env());
    gAgentOptions.disableThreadProfiling = false;
    gAgentOptions.threadProfiling.store(true);
    gRecording.monitors.store(false);
    gRecording.monitorsStarted.store(false);
  }
  void TearDown() override {
    gJvmtiEnv.store(nullptr);
    gLockSet.created.store(false);
    gAgentOptions.disableThreadProfiling = false;
    gAgentOptions.threadProfiling.store(true);
    gRecording.monitors.store(false);
    gRecording.monitorsStarted.store(false);
  }

  // The state of the monitor events that the switch left: "on", "off", or ""
  // when it did not touch them (it always sets all four alike).
  std::string eventsAfter(void (*action)()) {
    fake_.clearLog();
    action();
    std::vector<std::string> log;
    for (const std::string& line : fake_.log()) {
      if (line.rfind("enter ", 0) != 0 && line.rfind("exit ", 0) != 0) log.push_back(line);
    }
    if (log.empty()) return "";
    EXPECT_EQ(log.size(), 4u);
    std::string state = log[0].substr(log[0].rfind(' ') + 1);
    for (const std::string& e : log) EXPECT_EQ(e.substr(e.rfind(' ') + 1), state) << e;
    return state;
  }

  test::FakeJvmti fake_;
};

// A front end's disconnect switches CPU recording off and clears the CPU
// data of its session, so the next front end starts afresh.
TEST_F(CommRecordingSwitch, DisconnectClearsTheCpuDataOfTheSession) {
  SessionSettings settings;
  settings.instrumentationType = 1;
  SessionSettings* savedSettings = gSession->_settings;
  CpuProfilingSession* savedCpu = gSession->_cpuSession;
  gSession->_settings = &settings;
  CpuProfilingSession cpu(gSession, "");
  gSession->_cpuSession = &cpu;
  auto* record = new LiveThreadManager(gSession, nullptr);
  threadRecordList().push_back(record);
  cpu._callTreeViewData.deadThreadsTree = cpu._pool.newNode();
  gRecording.cpu.store(true);
  tearDownRecordings(gSession, nullptr);
  EXPECT_FALSE(gRecording.cpu.load());
  EXPECT_TRUE(record->_resetPending.load());
  EXPECT_EQ(cpu._callTreeViewData.deadThreadsTree, nullptr);
  threadRecordList().clear();
  delete record;
  gSession->_cpuSession = savedCpu;
  gSession->_settings = savedSettings;
}

TEST_F(CommRecordingSwitch, MonitorEventsFollowBothSwitches) {
  struct Step {
    const char* name;
    void (*action)();
    std::string events;
  } steps[] = {
      {"monitors on", [] { setMonitorRecording(true, nullptr); }, "on"},
      {"threads off while monitors on", [] { setThreadProfiling(false, nullptr); }, ""},
      {"monitors off while threads off", [] { setMonitorRecording(false, nullptr); }, "off"},
      // Switching thread profiling off never switches the events on.
      {"threads off while monitors off", [] { setThreadProfiling(false, nullptr); }, "off"},
      {"threads on", [] { setThreadProfiling(true, nullptr); }, "on"},
      {"monitors off while threads on", [] { setMonitorRecording(false, nullptr); }, ""},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(eventsAfter(s.action), s.events) << s.name;
  }
}

TEST_F(CommRecordingSwitch, MonitorStartIsReportedOnceAndDisabledThreadProfilingChangesNothing) {
  setMonitorRecording(true, nullptr);
  EXPECT_TRUE(gRecording.monitors.load());
  EXPECT_TRUE(gRecording.monitorsStarted.exchange(false));

  gAgentOptions.disableThreadProfiling = true;
  EXPECT_EQ(eventsAfter([] { setMonitorRecording(false, nullptr); }), "");
  EXPECT_EQ(eventsAfter([] { setThreadProfiling(true, nullptr); }), "");
  EXPECT_TRUE(gRecording.monitors.load());
}

TEST_F(CommRecordingSwitch, RefusedMonitorEventLeavesMonitorRecordingOff) {
  fake_.refuseEvent(JVMTI_EVENT_MONITOR_WAITED);
  for (bool threads : {false, true}) {
    gAgentOptions.threadProfiling.store(threads);
    fake_.clearLog();
    testing::internal::CaptureStderr();
    setMonitorRecording(true, nullptr);
    std::string console = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(gRecording.monitors.load()) << threads;
    EXPECT_FALSE(gRecording.monitorsStarted.load()) << threads;
    EXPECT_NE(console.find("Could not enable monitor event " +
                           std::to_string(static_cast<int>(JVMTI_EVENT_MONITOR_WAITED))),
              std::string::npos)
        << console;
    // Without thread profiling the events that were enabled go off again;
    // with it they stay as thread profiling set them.
    std::vector<std::string> log = fake_.log();
    ASSERT_EQ(log.size(), threads ? 4u : 8u) << threads;
    for (std::size_t i = 4; i < log.size(); ++i) EXPECT_EQ(log[i].substr(log[i].rfind(' ') + 1), "off") << log[i];
  }
}

// Allocation recording starts once: its change flags, and the VMObjectAlloc
// event unless the VM is IBM's or the option disableVmAllocEvents refuses it.
TEST_F(CommRecordingSwitch, AllocationStartIsReportedOnceAndEnablesVmObjectAllocUnlessRefused) {
  struct Case {
    bool ibm;
    bool disableEvents;
    std::vector<std::string> events;
  } cases[] = {
      {false, false, {"event " + std::to_string(JVMTI_EVENT_VM_OBJECT_ALLOC) + " on"}},
      {true, false, {}},
      {false, true, {}},
  };
  for (const Case& c : cases) {
    gIbmVm = c.ibm;
    gAgentOptions.disableVmAllocEvents = c.disableEvents;
    gRecording.alloc.store(false);
    gRecording.allocStarted.store(false);
    gRecording.allocEver.store(false);
    fake_.clearLog();
    RecordingRequest request;
    request.alloc = true;
    request.apply(nullptr, nullptr);
    EXPECT_EQ(fake_.log(), c.events) << c.ibm << c.disableEvents;
    EXPECT_TRUE(gRecording.alloc.load());
    EXPECT_TRUE(gRecording.allocStarted.exchange(false));
    EXPECT_TRUE(gRecording.allocEver.load());

    fake_.clearLog();
    setAllocationRecording(nullptr, true, false, nullptr);
    EXPECT_TRUE(fake_.log().empty());
    EXPECT_FALSE(gRecording.allocStarted.load()) << "a second start is not reported";
  }
  gIbmVm = false;
  gAgentOptions.disableVmAllocEvents = false;
  gRecording.alloc.store(false);
}

int gStackBufferFrees = 0;
void countStackBufferFrees(JNIEnv*) { ++gStackBufferFrees; }

// A front end that had started a session goes (live or offline): thread
// profiling, monitor recording and the monitor events end, and the
// sampler's stack buffers are freed.
TEST_F(CommRecordingSwitch, TearDownEndsTheRecordingsAndFreesTheSamplerStackBuffers) {
  setMonitorRecording(true, nullptr);
  ASSERT_TRUE(gRecording.monitors.load());
  const UpwardCalls saved = gUpwardCalls;
  gUpwardCalls.freeSamplerStackBuffers = &countStackBufferFrees;
  gStackBufferFrees = 0;
  LiveProfilingSession session;
  fake_.clearLog();
  tearDownRecordings(&session, nullptr);
  gUpwardCalls = saved;
  EXPECT_EQ(gStackBufferFrees, 1);
  EXPECT_FALSE(gAgentOptions.threadProfiling.load());
  EXPECT_FALSE(gRecording.monitors.load());
  std::size_t disabled = 0;
  for (const std::string& line : fake_.log()) disabled += line.find(" off") != std::string::npos ? 1 : 0;
  EXPECT_EQ(disabled, 4u) << "the four monitor events";
}

} // namespace
} // namespace mervolant
