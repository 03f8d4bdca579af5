#include "wiring/LiveSamplerSession.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/ProfilingSession.h"
#include "core/StartupState.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/ThreadData.h"
#include "cpu/ThreadLifecycle.h"

namespace mervolant {
namespace {

// Without JVMTI thread states (IBM VMs) the sampler takes the records' own
// states into their histories and the state counts on the 200-ms ticks only;
// every 200-ms tick also reserves a history entry per live record.
TEST(SamplerStates, WithoutJvmtiThreadStatesTheOwnStatesCountEvery200Ms) {
  const bool saved = gJvmtiThreadStates;
  gJvmtiThreadStates = false;
  ProfilingSession session;
  LiveSamplerSession sampler(&session, 5);  // 40 ticks per 200 ms
  LiveThreadManager waiting(&session, nullptr), blocked(&session, nullptr), excluded(&session, nullptr);
  for (LiveThreadManager* r : {&waiting, &blocked, &excluded}) {
    r->_threadInfo = new ThreadInfo(r, "t", "g", "", 0);
  }
  waiting._stateCode.store(THREAD_WAITING);
  blocked._stateCode.store(THREAD_BLOCKED);
  excluded._stateCode.store(THREAD_RUNNABLE);
  excluded._excluded.store(true);
  liveThreadRecordList() = {&waiting, &blocked, &excluded};

  ASSERT_TRUE(sampler.isStateHistoryTick());
  sampler.sampleThreadStates(1000000, nullptr);
  EXPECT_EQ(waiting._threadInfo->historyStates, (std::vector<std::uint8_t>{THREAD_WAITING}));
  EXPECT_EQ(waiting._threadInfo->historyTimes, (std::vector<std::uint32_t>{100}));
  EXPECT_EQ(blocked._threadInfo->historyStates, (std::vector<std::uint8_t>{THREAD_BLOCKED}));
  EXPECT_TRUE(excluded._threadInfo->historyStates.empty());
  EXPECT_EQ(std::vector<std::int32_t>(sampler._stateCounts, sampler._stateCounts + 4),
            (std::vector<std::int32_t>{0, 1, 1, 0}));

  // Between the 200-ms ticks nothing is taken and the counts stay.
  sampler.refreshThreadStates();
  waiting._stateCode.store(THREAD_RUNNABLE);
  sampler.sampleThreadStates(1010000, nullptr);
  EXPECT_EQ(waiting._threadInfo->historyStates.size(), 1u);
  EXPECT_EQ(sampler._stateCounts[0], 0);

  // The next 200-ms tick reserves room and takes the change.
  for (int i = 1; i < 40; ++i) sampler.refreshThreadStates();
  ASSERT_TRUE(sampler.isStateHistoryTick());
  EXPECT_GT(waiting._threadInfo->historyStates.capacity(), 1u);
  EXPECT_GT(waiting._threadInfo->historyTimes.capacity(), 1u);
  EXPECT_EQ(excluded._threadInfo->historyStates.capacity(), 0u);
  sampler.sampleThreadStates(1200000, nullptr);
  EXPECT_EQ(waiting._threadInfo->historyStates, (std::vector<std::uint8_t>{THREAD_WAITING, THREAD_RUNNABLE}));
  EXPECT_EQ(sampler._stateCounts[0], 1);

  liveThreadRecordList().clear();
  gJvmtiThreadStates = saved;
}

} // namespace
} // namespace mervolant
