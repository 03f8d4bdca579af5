#include "cpu/InstrumentedCalls.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "core/ClassData.h"
#include "core/MethodDesc.h"
#include "core/ProfilingSession.h"
#include "cpu/LiveThreadManager.h"

namespace mervolant {
namespace {

std::int64_t gNow = 0;
std::int64_t now() { return gNow; }
bool noCpu(std::int64_t*) { return false; }
std::int32_t noThreads() { return 0; }

struct CallsFixture : ::testing::Test {
  ThreadClock savedClock = gThreadClock;
  ThreadRecordSettings savedSettings = gThreadRecordSettings;
  void SetUp() override {
    gThreadClock = ThreadClock{&now, &noCpu, &noThreads};
    gCallOverhead.store(0);
  }
  void TearDown() override {
    gThreadClock = savedClock;
    gThreadRecordSettings = savedSettings;
    gCallOverhead.store(0);
  }
  // Environments only compared by address here.
  JNIEnv* env(int n) { return reinterpret_cast<JNIEnv*>(static_cast<std::uintptr_t>(0x1000 * n)); }
};

TEST_F(CallsFixture, CalibrationKeepsThreeTimesTheSmallestMeasuredCall) {
  struct Step {
    std::int64_t measured, overhead;
  };
  gNow = 1000;
  for (const Step& s : {Step{10, 30}, Step{20, 60}, Step{40, 120}, Step{200, 120}}) {
    enterInstrumentedMethod(env(1), 1, 0, false, false, 0, false, 0);
    gNow += s.measured;
    exitInstrumentedMethod(env(1), 1, false, 0);
    EXPECT_EQ(gCallOverhead.load(), s.overhead) << s.measured;
    gNow += 1000;
  }
  // An exit from another thread's environment ends no calibration.
  enterInstrumentedMethod(env(1), 1, 0, false, false, 0, false, 0);
  gNow += 1;
  exitInstrumentedMethod(env(2), 1, false, 0);
  EXPECT_EQ(gCallOverhead.load(), 120);
  exitInstrumentedMethod(env(1), 1, false, 0);
  EXPECT_EQ(gCallOverhead.load(), 3);
}

TEST_F(CallsFixture, InterceptionFramesOnlyInDynamicInstrumentation) {
  ClassData owner{"app.Probe", 0};
  MethodDesc wrapper;
  wrapper.init(&owner, "w", 1, "()V", 3, nullptr, nullptr);
  ProfilingSession session;
  auto record = std::make_unique<LiveThreadManager>(&session, nullptr);
  const auto recordArg = static_cast<jlong>(reinterpret_cast<std::intptr_t>(record.get()));
  const auto methodArg = static_cast<jlong>(reinterpret_cast<std::intptr_t>(&wrapper));

  gThreadRecordSettings.cpuMode = 2;
  enterInterceptionMethod(nullptr, methodArg, 5, recordArg);
  EXPECT_EQ(record->_probeDepth, 0);
  EXPECT_EQ(record->_depth, 0);

  gThreadRecordSettings.cpuMode = 1;
  gNow = 100;
  enterInterceptionMethod(nullptr, methodArg, 5, recordArg);
  EXPECT_EQ(record->_probeDepth, 1);
  CallStackTree* node = record->_cpuRoot->findChild(&wrapper, 5);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(record->_currentNode, node);
  gNow = 130;
  exitInterceptionMethod(nullptr, methodArg, recordArg);
  EXPECT_EQ(record->_probeDepth, 0);
  EXPECT_EQ(record->_currentNode, record->_cpuRoot);
  EXPECT_EQ(node->time.get(), 30);
  // An exit without an open interception frame does nothing.
  exitInterceptionMethod(nullptr, methodArg, recordArg);
  EXPECT_EQ(record->_probeDepth, 0);
}

} // namespace
} // namespace mervolant
