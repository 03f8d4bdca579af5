/*
 * Tests the registry of monitor records and the state around it: finding or creating a record by
 * object key, keeping finished periods, mirroring call paths in the monitor tree and resetting
 * statistics. A period runs through recordFor(), an enter on the thread record, fillEvent() and
 * endMonitorState(), which adds the time to the monitor's statistics and keeps the event if it
 * reaches its threshold. Fixture tests take their time from a fake clock over gNow, so durations
 * are exact. The concurrency test uses real threads and a session that really locks instead.
 */
#include "cpu/MonitorRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/ProfilingSession.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/CallStackTree.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/ThreadData.h"
#include "TreeTestSupport.h"

namespace mervolant {
namespace {

using test::fakeMethod;

std::int64_t gNow = 0;
std::int64_t fakeNow() { return gNow; }
bool noCpu(std::int64_t*) { return false; }
std::int32_t noRunnable() { return 0; }

// A session whose lock set is one re-entrant mutex.
class MutexSession : public ProfilingSession {
 public:
  // The mask is ignored: whichever locks are asked for, the one mutex is taken. It is recursive so
  // that a thread may lock again while it holds it.
  void lock(LockMask, JNIEnv*) override { _mutex.lock(); }
  void unlock(LockMask, JNIEnv*) override { _mutex.unlock(); }

 private:
  std::recursive_mutex _mutex;
};

struct MonitorFixture : ::testing::Test {
  ThreadClock savedClock = gThreadClock;
  ProfilingSession session;
  MonitorState state;
  std::unique_ptr<LiveThreadManager> thread;

  void SetUp() override {
    gThreadClock = ThreadClock{&fakeNow, &noCpu, &noRunnable};
    // Not 0, since a start of 0 stands for no open period.
    gNow = 1000;
    thread = std::make_unique<LiveThreadManager>(&session, nullptr);
    thread->_threadInfo = new ThreadInfo(thread.get(), "worker", "main", "", 0);
  }
  void TearDown() override {
    thread.reset();
    gThreadClock = savedClock;
  }

  // A wait on monitor `key` of `micros`, ended through the thread record.
  MonitorRecord* wait(std::uint64_t key, std::int64_t micros) {
    MonitorRecord* m = state.recordFor(key, nullptr, nullptr);
    thread->enterWait(gNow, m, false);
    // Enter and event take the same gNow and the clock moves only afterwards, so the period lasts
    // exactly `micros`.
    state.fillEvent(m, thread.get(), gNow, nullptr, kMonitorWait, nullptr);
    gNow += micros;
    thread->endMonitorState(gNow, 0);
    return m;
  }
};

TEST_F(MonitorFixture, RecordsGetSequentialIdsAndTheSameObjectItsRecord) {
  MonitorRecord* first = state.recordFor(11, nullptr, nullptr);
  MonitorRecord* second = state.recordFor(12, nullptr, nullptr);
  EXPECT_EQ(second->monitorId, first->monitorId + 1);
  EXPECT_EQ(state.recordFor(11, nullptr, nullptr), first);
  EXPECT_EQ(state.registry.find(12), second);
  EXPECT_EQ(state.registry.find(13), nullptr);
  EXPECT_EQ(state.registry.count(), 2);
  // Keys that share a bucket stay apart.
  MonitorRecord* far = state.recordFor(11 + (1ULL << 40), nullptr, nullptr);
  EXPECT_NE(far, first);
  EXPECT_EQ(state.registry.find(11), first);
}

// Finished waits are kept when they reach the waiting threshold; the
// monitor's time and count grow either way. Durations are computed in 64
// bits: a wait of 40 minutes is kept with the largest 32-bit duration and
// its full time goes to the monitor.
TEST_F(MonitorFixture, FinishedWaitsAreKeptAtTheirThreshold) {
  constexpr std::int64_t kForty = 40LL * 60 * 1000000;
  // A duration equal to the threshold is kept: 5000 at 5000 and 0 at 0 are, 5000 at 5001 is not.
  // 40 minutes are 2400000000 microseconds, above the 32-bit limit of 2147483647, so the event
  // gets the limit.
  struct Case {
    std::int32_t threshold;
    std::int64_t micros;
    bool kept;
    std::uint32_t duration;
  } cases[] = {{5000, 5000, true, 5000},
               {5001, 5000, false, 0},
               {0, 0, true, 0},
               {5000, kForty, true, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())}};
  std::uint64_t key = 100;
  for (const Case& c : cases) {
    state.keptEvents.clear();
    state.waitingThreshold = c.threshold;
    // The most lenient blocked threshold: a wait measured against it by mistake would be kept in
    // the second case too.
    state.blockedThreshold = 0;
    // A new key each time gives a fresh record, so its count is 1 and its time is this case's
    // alone.
    MonitorRecord* m = wait(++key, c.micros);
    EXPECT_EQ(m->statistics.waitingCount.get(), 1u) << c.micros;
    EXPECT_EQ(m->statistics.waitingTime.get(), c.micros);
    EXPECT_EQ(m->statistics.blockedCount.get(), 0u);
    EXPECT_EQ(thread->_pendingEvent, nullptr);
    EXPECT_EQ(thread->_monitorRecord, nullptr);
    ASSERT_EQ(state.keptEvents.size(), c.kept ? 1u : 0u) << c.threshold << " " << c.micros;
    if (c.kept) {
      const MonitorEvent& e = state.keptEvents[0];
      EXPECT_EQ(e.duration, c.duration);
      EXPECT_EQ(e.kind, kMonitorWait);
      EXPECT_EQ(e.monitorId, m->monitorId);
      EXPECT_EQ(e.thread, thread.get());
    }
  }
}

TEST_F(MonitorFixture, BlockedPeriodsUseTheBlockedThresholdAndKeepTheirOwner) {
  LiveThreadManager owner(&session, nullptr);
  state.blockedThreshold = 100;
  state.waitingThreshold = kMonitorThresholdOff - 1;
  MonitorRecord* m = state.recordFor(7, nullptr, nullptr);
  thread->enterBlocked(gNow, m, false);
  state.fillEvent(m, thread.get(), gNow, &owner, kMonitorContended, nullptr);
  gNow += 100;
  thread->endMonitorState(gNow, 0);
  EXPECT_EQ(m->statistics.blockedCount.get(), 1u);
  EXPECT_EQ(m->statistics.blockedTime.get(), 100);
  ASSERT_EQ(state.keptEvents.size(), 1u);
  EXPECT_EQ(state.keptEvents[0].owner, &owner);
  EXPECT_NE(state.keptEvents[0].ownerNode, nullptr);
  EXPECT_EQ(state.keptEvents[0].kind, kMonitorContended);
}

TEST_F(MonitorFixture, ThreadsWithoutDescriptionKeepNothing) {
  delete thread->_threadInfo;
  // Set to null at once, as the record lives on until TearDown and must not find a deleted
  // description.
  thread->_threadInfo = nullptr;
  MonitorRecord* m = state.recordFor(3, nullptr, nullptr);
  thread->enterWait(gNow, m, false);
  // Set by hand because fillEvent() is not called; the event is part of the thread record itself,
  // so nothing is allocated.
  thread->_pendingEvent = &thread->_monitorEvent;  // even with an event open
  gNow += 10;
  thread->endMonitorState(gNow, 0);
  EXPECT_TRUE(state.keptEvents.empty());
  EXPECT_EQ(thread->_pendingEvent, nullptr);
}

// The monitor tree mirrors the thread's call path: the same path gives the
// same node, a longer path shares the prefix, a node outside recorded code
// goes to the root's child without method.
TEST_F(MonitorFixture, MonitorTreeNodesFollowTheCallPath) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* a = root->addChild(fakeMethod(1), 4, &pool);
  CallStackTree* b = a->addChild(fakeMethod(2), 5, &pool);
  CallStackTree* nb = state.monitorTreeNode(b, nullptr);
  EXPECT_EQ(nb->method, fakeMethod(2));
  EXPECT_EQ(nb->line, 5);
  EXPECT_EQ(nb->parent->method, fakeMethod(1));
  EXPECT_EQ(nb->parent->parent, state.tree);
  EXPECT_EQ(state.monitorTreeNode(b, nullptr), nb);
  EXPECT_EQ(state.monitorTreeNode(a, nullptr), nb->parent);
  EXPECT_EQ(state.monitorTreeNode(nb, nullptr), nb);  // already in the monitor tree
  CallStackTree* outside = state.monitorTreeNode(root, nullptr);
  EXPECT_EQ(outside->method, nullptr);
  EXPECT_EQ(outside->parent, state.tree);
  EXPECT_EQ(state.monitorTreeNode(nullptr, nullptr), outside);
  // The tree's root, the nodes for methods 1 and 2, and the child without method: the repeated
  // lookups added nothing.
  EXPECT_EQ(test::countNodes(state.tree), 4);
  root->deleteTree();
}

// An unrecorded call path maps to the root's child with the class part's
// "unrecorded" pseudo-method, apart from the child without method.
TEST(MonitorTree, UnrecordedPathHasItsOwnNode) {
  ProfilingSession session;
  ClassProfilingSession classes(&session);
  session._classSession = &classes;
  ClassData unrecordedClass("_mervolant_unrecorded_class", CLASS_KIND_UNRECORDED);
  // Has to come before the tree lookup, which takes the method for an unrecorded path from the
  // class part.
  classes.createMergedNodeMethods(nullptr, nullptr, nullptr, nullptr, &unrecordedClass, nullptr);
  MethodDesc* unrecorded = classes.mergedNodeMethod(kUnrecordedSlot);
  ASSERT_NE(unrecorded, nullptr);
  MonitorState state;
  state.lockOwner = &session;
  CallStackTree* node = state.monitorTreeNode(unrecordedNode(), nullptr);
  EXPECT_EQ(node->method, unrecorded);
  EXPECT_EQ(node->line, 0);
  EXPECT_EQ(node->parent, state.tree);
  EXPECT_EQ(state.monitorTreeNode(unrecordedNode(), nullptr), node);
  EXPECT_NE(state.monitorTreeNode(nullptr, nullptr), node);
  // classes is declared after session and so destroyed first; the session must not keep a pointer
  // to it.
  session._classSession = nullptr;
}

// Threads that meet the same monitors at once get one record per monitor,
// while readers look records up without a lock.
TEST(MonitorRegistryConcurrency, ConcurrentFirstLookupsCreateOneRecordPerMonitor) {
  MutexSession session;
  MonitorState state;
  state.lockOwner = &session;
  constexpr int kThreads = 8;
  constexpr std::uint64_t kKeys = 2000;
  // One row per thread, so threads write to separate elements and need no lock for the results.
  std::vector<std::vector<MonitorRecord*>> seen(kThreads, std::vector<MonitorRecord*>(kKeys));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // Spins until all threads have started, so that their lookups overlap.
      while (ready.load() < kThreads) {
      }
      for (std::uint64_t k = 0; k < kKeys; ++k) {
        // Even threads go up from 1 to 2000, odd ones down from 2000 to 1: at k = 0 they ask for 1
        // and 2000. New keys are thus met from both ends, and key - 1 is the result's index.
        std::uint64_t key = (t % 2 == 0) ? k + 1 : kKeys - k;
        seen[static_cast<std::size_t>(t)][key - 1] = state.recordFor(key, nullptr, nullptr);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(state.registry.count(), static_cast<std::int32_t>(kKeys));
  std::vector<std::uint32_t> ids;
  for (std::uint64_t k = 0; k < kKeys; ++k) {
    MonitorRecord* r = seen[0][k];
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->key, k + 1);
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[static_cast<std::size_t>(t)][k], r);
    ids.push_back(r->monitorId);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());  // no id twice
}

TEST(MonitorStatistics, ResetZeroesValuesKeepsMarksAndNegatesCallSites) {
  MonitorState state;
  MonitorRecord* m = state.recordFor(1, nullptr, nullptr);
  m->statistics.blockedCount = 3;
  m->statistics.waitingTime = 50;
  m->statistics.flags = 4;
  m->statistics.mark = 9;
  m->statistics.callSiteId = 6;
  state.resetStatistics();
  EXPECT_FALSE(m->statistics.hasValues());
  EXPECT_EQ(m->statistics.flags.get(), 0u);
  EXPECT_EQ(m->statistics.mark.get(), 9u);
  EXPECT_EQ(m->statistics.callSiteId.get(), -6);
  state.resetStatistics();
  // A second reset leaves -6 as it is; plain negation would turn it back to 6.
  EXPECT_EQ(m->statistics.callSiteId.get(), -6);
}

} // namespace
} // namespace mervolant
