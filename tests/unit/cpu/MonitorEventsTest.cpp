/*
 * Drives the monitor event entry points with a fake JVMTI environment and one hand-built thread
 * record, then checks what they leave behind. An enter or wait finds the thread's record through
 * fake thread storage, sets its state and, if the threshold allows, ties it to the monitor record
 * for the object's tag; onMonitorEntered closes the period and may keep its event. The tests work
 * on process-wide state, so the fixture sets it up before each test and undoes it afterwards.
 */
#include "cpu/MonitorEvents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "comm/LiveRequests.h"
#include "core/AgentOptions.h"
#include "core/LiveProfilingSession.h"
#include "core/ProfilingSession.h"
#include "core/StartupState.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/MonitorRegistry.h"
#include "cpu/ThreadData.h"
#include "cpu/ThreadLifecycle.h"
#include "mervolant/Natives.h"
#include "support/FakeThreadStorage.h"
#include "support/ScratchDirectory.h"

namespace mervolant {
namespace {

// The JVMTI functions the monitor events use: thread-local storage, object
// tags (every object is tagged already) and raw monitors that do nothing.
std::map<jthread, void*>& gStorage = test::threadStorage();
std::map<jobject, jlong> gTags;

// operator[] adds an unknown object with tag 0, which JVMTI takes as untagged; an object needs its
// tag entered in gTags first to count as tagged.
jvmtiError JNICALL getTag(jvmtiEnv*, jobject object, jlong* out) {
  *out = gTags[object];
  return JVMTI_ERROR_NONE;
}

struct MonitorEventsFixture : ::testing::Test {
  jvmtiInterface_1_ table{};
  _jvmtiEnv env{};
  ProfilingSession session;
  test::ScratchDirectory dir{"mv-monitors"};
  // The live CPU part owns the monitor state the events fill.
  CpuProfilingSession cpu{&session, dir.path().string()};
  std::unique_ptr<LiveThreadManager> record;
  // Made-up handles that serve as map keys for the storage and the tags; they point at no object
  // and must not be dereferenced.
  jthread thread = reinterpret_cast<jthread>(0x1000);
  jobject lockObject = reinterpret_cast<jobject>(0x2000);
  // Member initializers run before SetUp, so these hold the values from before the fixture
  // overrides them.
  bool savedClassInfo = gAgentOptions.monitorClassInfo;
  bool savedOwnerInfo = gAgentOptions.monitorOwnerInfo;
  bool savedThreads = gAgentOptions.threadProfiling.load();

  void SetUp() override {
    test::fillThreadStorageTable(table);
    table.GetTag = &getTag;
    env.functions = &table;
    gJvmtiEnv.store(&env);
    gAgentOptions.monitorClassInfo = false;  // as with disable-monitor-class-info
    gAgentOptions.monitorOwnerInfo = false;
    gRecording.monitors.store(true);
    gSession->_cpuSession = &cpu;
    record = std::make_unique<LiveThreadManager>(&session, nullptr);
    // Needed for the kept-event checks: a thread without a description keeps no events.
    record->_threadInfo = new ThreadInfo(record.get(), "worker", "main", "", 0);
    gStorage[thread] = record.get();
    // Static, so the count goes on across tests and each test's lock object gets a tag no earlier
    // test used, the first being 0x7E570001. The tag is the key the registry finds the monitor
    // record by.
    static jlong nextTag = 0x7E570000;
    gTags[lockObject] = ++nextTag;
    // With both thresholds at 0 even a period of 0 microseconds is kept, so the tests need no
    // sleeping.
    setMonitorThresholds(0, 0);
  }
  void TearDown() override {
    gJvmtiEnv.store(nullptr);
    gRecording.monitors.store(false);
    gAgentOptions.monitorClassInfo = savedClassInfo;
    gAgentOptions.monitorOwnerInfo = savedOwnerInfo;
    gAgentOptions.threadProfiling.store(savedThreads);
    gStorage.clear();
    liveMonitors()->clearKeptEvents(nullptr);
    gSession->_cpuSession = nullptr;
    record.reset();
  }
};

TEST_F(MonitorEventsFixture, ContendedPeriodFillsTheRecordAndIsKept) {
  onContendedEnter(nullptr, thread, lockObject, nullptr, false);
  EXPECT_EQ(record->_stateCode.load(), THREAD_BLOCKED);
  MonitorRecord* m = liveMonitors()->registry.find(static_cast<std::uint64_t>(gTags[lockObject]));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->monitorClass, nullptr);  // no class information: a raw monitor
  EXPECT_EQ(record->_monitorRecord, m);
  ASSERT_NE(record->_pendingEvent, nullptr);
  EXPECT_EQ(record->_pendingEvent->kind, kMonitorContended);
  onMonitorEntered(nullptr, thread);
  EXPECT_EQ(record->_stateCode.load(), THREAD_RUNNABLE);
  EXPECT_EQ(m->statistics.blockedCount.get(), 1u);
  ASSERT_EQ(liveMonitors()->keptEvents.size(), 1u);
  EXPECT_EQ(liveMonitors()->keptEvents[0].monitorId, m->monitorId);
  // The same object later: the same record.
  onWait(nullptr, thread, lockObject, false);
  EXPECT_EQ(record->_monitorRecord, m);
  EXPECT_EQ(record->_stateCode.load(), THREAD_WAITING);
  onMonitorEntered(nullptr, thread);
  EXPECT_EQ(m->statistics.waitingCount.get(), 1u);
}

// Switching monitor recording off leaves the threads' fields to their
// owners: the open period and its event are dropped at the owner's next
// event, which then charges nothing.
TEST_F(MonitorEventsFixture, RecordingOffDropsTheOpenPeriodAtTheOwnersNextEvent) {
  // Entered in the list so that a stop that walks all threads would reach this record; only then
  // does the check after the stop show that it leaves the fields alone.
  std::vector<LiveThreadManager*>& list = threadRecordList();
  list.push_back(record.get());
  onContendedEnter(nullptr, thread, lockObject, nullptr, false);
  MonitorRecord* m = record->_monitorRecord;
  ASSERT_NE(m, nullptr);
  monitorRecordingStopped(nullptr);
  EXPECT_NE(record->_blockedStart, 0) << "no other thread writes the owner's fields";
  onMonitorEntered(nullptr, thread);
  EXPECT_EQ(record->_blockedStart, 0);
  EXPECT_EQ(record->_pendingEvent, nullptr);
  EXPECT_EQ(m->statistics.blockedCount.get(), 0u);
  EXPECT_TRUE(liveMonitors()->keptEvents.empty());
  // The list holds a bare pointer, which must be gone before TearDown frees the record.
  list.erase(std::find(list.begin(), list.end(), record.get()));
}

TEST_F(MonitorEventsFixture, ThresholdOffKeepsTheStateButMakesNoRecord) {
  setMonitorThresholds(kMonitorThresholdOff, 0);
  std::int32_t before = liveMonitors()->registry.count();
  onContendedEnter(nullptr, thread, lockObject, nullptr, false);
  EXPECT_EQ(record->_stateCode.load(), THREAD_BLOCKED);
  std::int64_t start = record->_blockedStart;
  EXPECT_NE(start, 0);
  EXPECT_EQ(record->_monitorRecord, nullptr);
  EXPECT_EQ(record->_pendingEvent, nullptr);
  EXPECT_EQ(liveMonitors()->registry.count(), before);
  // A second enter while the period is open only notes its time and kind.
  record->_lastMonitorKind = 2;
  onContendedEnter(nullptr, thread, lockObject, nullptr, true);
  EXPECT_EQ(record->_blockedStart, start);
  EXPECT_EQ(record->_lastMonitorKind, 1);
  // The second enter passes true, but the flag stays as the enter that opened the period set it.
  EXPECT_FALSE(record->_lockManagerState);
  onMonitorEntered(nullptr, thread);
  EXPECT_TRUE(liveMonitors()->keptEvents.empty());
}

TEST_F(MonitorEventsFixture, LockManagerNativesFollowTheSamePathsAndNeedTheAgent) {
  Java_com_mervolant_agent_LockManager_registerContendedEnter(nullptr, nullptr, thread, nullptr, lockObject);
  EXPECT_EQ(record->_stateCode.load(), THREAD_BLOCKED);
  EXPECT_TRUE(record->_lockManagerState);
  gJvmtiEnv.store(nullptr);
  Java_com_mervolant_agent_LockManager_finished(nullptr, nullptr, thread);
  EXPECT_EQ(record->_stateCode.load(), THREAD_BLOCKED);  // no agent: nothing changed
  gJvmtiEnv.store(&env);
  Java_com_mervolant_agent_LockManager_finished(nullptr, nullptr, thread);
  EXPECT_EQ(record->_stateCode.load(), THREAD_RUNNABLE);
  // One event, not two: the call without an environment kept nothing, and the period stayed open
  // for the second call to finish.
  ASSERT_EQ(liveMonitors()->keptEvents.size(), 1u);
  Java_com_mervolant_agent_LockManager_handleSleep(nullptr, nullptr, thread, JNI_TRUE);
  EXPECT_EQ(record->_stateCode.load(), THREAD_WAITING);
  Java_com_mervolant_agent_LockManager_handleSleep(nullptr, nullptr, thread, JNI_FALSE);
  EXPECT_EQ(record->_stateCode.load(), THREAD_RUNNABLE);
}

TEST_F(MonitorEventsFixture, NothingIsFollowedWhileBothSwitchesAreOff) {
  gRecording.monitors.store(false);
  gAgentOptions.threadProfiling.store(false);
  onContendedEnter(nullptr, thread, lockObject, nullptr, false);
  EXPECT_EQ(record->_blockedStart, 0);
  EXPECT_NE(record->_stateCode.load(), THREAD_BLOCKED);
}

} // namespace
} // namespace mervolant
