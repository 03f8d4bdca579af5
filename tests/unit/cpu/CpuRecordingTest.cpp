#include "cpu/CpuRecording.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/MethodDesc.h"
#include "core/ProfilingSession.h"
#include "core/RecordingState.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/RawId.h"
#include "cpu/ThreadLifecycle.h"
#include "cpu/TreeTestSupport.h"

namespace mervolant {
namespace {

// A CPU part with two listed live records (the second excluded), an ended
// record of its own, and a dead-threads tree in both views.
struct CpuResets : ::testing::Test {
  ProfilingSession session;
  std::unique_ptr<CpuProfilingSession> cpu;
  LiveThreadManager* profiled = nullptr;
  LiveThreadManager* excluded = nullptr;
  ThreadData* ended = nullptr;
  MethodDesc script;

  void SetUp() override {
    session._cpuMode = 1;
    cpu = std::make_unique<CpuProfilingSession>(&session, "");
    profiled = new LiveThreadManager(&session, nullptr);
    excluded = new LiveThreadManager(&session, nullptr);
    excluded->_excluded.store(true);
    threadRecordList() = {profiled, excluded};
    ended = new ThreadData();
    cpu->_threads.push_back(ended);
    for (CpuViewData* view : {&cpu->_callTreeViewData, &cpu->_payloadViewData}) {
      view->deadThreadsTree = cpu->_pool.newNode();
      view->deadThreadsTree->addChild(test::fakeMethod(1), 0, &cpu->_pool)->time = 70;
      view->mergedDeadThreads.add(static_cast<std::int64_t>(rawId(ended)));
    }
    cpu->_scriptMethods.insert(&script);
    gRecording.cpuReset.store(false);
  }
  void TearDown() override {
    for (LiveThreadManager* r : threadRecordList()) delete r;
    threadRecordList().clear();
    gRecording.cpuReset.store(false);
  }
  void expectViewsCleared() {
    for (CpuViewData* view : {&cpu->_callTreeViewData, &cpu->_payloadViewData}) {
      EXPECT_EQ(view->deadThreadsTree, nullptr);
      EXPECT_EQ(view->mergedDeadThreads.count(), 0);
    }
  }
};

// A reset empties the dead threads of both views (the call-tree view and
// the payload view), marks every record, and reports itself.
TEST_F(CpuResets, ResetEmptiesBothViewsAndMarksEveryRecord) {
  resetRecordedData(cpu.get(), nullptr);
  expectViewsCleared();
  EXPECT_TRUE(profiled->_resetPending.load());
  EXPECT_TRUE(excluded->_resetPending.load());
  EXPECT_TRUE(ended->_resetPending.load());
  EXPECT_TRUE(gRecording.cpuReset.load());
  EXPECT_EQ(cpu->_scriptMethods.count(), 0u);
}

// At a disconnect: the same for the profiled records only, without the
// status flag and with the script methods kept.
TEST_F(CpuResets, SessionDataOfADisconnectLeavesExcludedRecordsAndScriptMethods) {
  clearSessionData(cpu.get(), nullptr);
  expectViewsCleared();
  EXPECT_TRUE(profiled->_resetPending.load());
  EXPECT_FALSE(excluded->_resetPending.load());
  EXPECT_TRUE(ended->_resetPending.load());
  EXPECT_FALSE(gRecording.cpuReset.load());
  EXPECT_EQ(cpu->_scriptMethods.count(), 1u);
}

// Dynamic instrumentation only: switched off while the Java half records no
// call trees (no Java half here), the stacks start again from the roots;
// switched on after it recorded none, only the captured stacks are
// forgotten; other CPU modes leave the stacks alone.
TEST_F(CpuResets, ThreadStacksAreResetByModeAndSwitch) {
  struct Case {
    std::int32_t mode;
    bool on, wasRecordingTrees;
    bool atRoot, captured;
  };
  for (const Case& c : {Case{1, false, true, true, false}, Case{1, true, false, false, false},
                        Case{1, true, true, false, true}, Case{3, false, false, false, true},
                        Case{2, true, false, false, true}}) {
    session._cpuMode = c.mode;
    CallStackTree* deep = profiled->_cpuRoot->addChild(test::fakeMethod(2), 0, &profiled->_pool);
    profiled->_currentNode = deep;
    profiled->_depth = 3;
    profiled->_stackCaptured = true;
    profiled->_probeDepth = 2;
    resetThreadStacks(cpu.get(), c.on, c.wasRecordingTrees, nullptr);
    EXPECT_EQ(profiled->_currentNode == profiled->_cpuRoot, c.atRoot) << c.mode << c.on << c.wasRecordingTrees;
    EXPECT_EQ(profiled->_depth, c.atRoot ? 0 : 3);
    EXPECT_EQ(profiled->_probeDepth, c.atRoot ? 0 : 2);
    EXPECT_EQ(profiled->_stackCaptured, c.captured) << c.mode << c.on << c.wasRecordingTrees;
  }
}

} // namespace
} // namespace mervolant
