/*
 * Drives one thread's live record through method entries, exits, waits, I/O periods and resets at
 * hand-picked clock values, then compares the call tree it builds with sums worked out by hand.
 * The clock is replaced by globals that a test sets before calling the record, so a period is the
 * difference of two numbers in the test. The first tests look at the record's own tree and frame
 * stack; the later ones write the record out and read it back, or merge its tree into a view,
 * where a period still open at that moment has to be counted. The last test runs the owner of the
 * record and a merging thread against each other.
 */
#include "cpu/LiveThreadManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "core/AgentOptions.h"
#include "core/ClassData.h"
#include "core/MethodDesc.h"
#include "core/ProfilingSession.h"
#include "core/MethodStats.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/CpuViewBuilder.h"
#include "cpu/TreeTestSupport.h"
#include "runtime/ByteArrayDataReader.h"

namespace mervolant {
namespace {

// These are globals because the clock is a set of plain function pointers, which cannot carry a
// fixture's state. SetUp puts them back to their start values for each test.
std::int64_t gFakeNow = 0;
std::int64_t gFakeCpu = 0;
bool gCpuReadable = true;

std::int64_t fakeNow() { return gFakeNow; }
// The value is written even when the function reports failure, so the record has to go by the
// return value and not by what it finds in micros.
bool fakeCpu(std::int64_t* micros) {
  *micros = gFakeCpu;
  return gCpuReadable;
}
std::int32_t noRunnable() { return 0; }

// Base of the tests here. Several tests call SetUp again inside a loop to get a fresh record for
// each case, so SetUp must work when repeated, with or without a TearDown in between.
struct ThreadFixture : ::testing::Test {
  ClassData app{"app.Code", 0};
  ClassData agent{"com.mervolant.agent.Inner", 0};
  MethodDesc a, b, c, f, g, agentMethod, hidden;
  ProfilingSession session;
  // Both globals are saved while the fixture is constructed, not in SetUp: a repeated SetUp would
  // otherwise save the fake clock as the one to restore.
  ThreadClock savedClock = gThreadClock;
  ThreadRecordSettings savedSettings = gThreadRecordSettings;
  // SetUp builds the record after the settings are in place. A test that changes the stack size
  // has to build it again for the new size to count.
  std::unique_ptr<LiveThreadManager> r;

  void SetUp() override {
    gThreadClock = ThreadClock{&fakeNow, &fakeCpu, &noRunnable};
    gThreadRecordSettings = ThreadRecordSettings();
    gThreadRecordSettings.cpuMode = 2;
    gFakeNow = 1000;
    gFakeCpu = 0;
    gCpuReadable = true;
    agent._agentClass = 1;
    for (auto [m, name] : {std::pair{&a, "a"}, {&b, "b"}, {&c, "c"}, {&f, "f"}, {&g, "g"}, {&hidden, "h"}}) {
      m->init(&app, name, 1, "()V", 3, nullptr, nullptr);
    }
    agentMethod.init(&agent, "x", 1, "()V", 3, nullptr, nullptr);
    // The filter states drive the push rules: f and g are filtered with state 1, hidden has state
    // 2, and a, b and c keep the default. The agent method differs by its class instead.
    f._filterState = 1;
    g._filterState = 1;
    hidden._filterState = 2;
    r = std::make_unique<LiveThreadManager>(&session, nullptr);
  }
  void TearDown() override {
    // The record is destroyed while the fake clock and settings are still installed; the real ones
    // come back afterwards.
    r.reset();
    gThreadClock = savedClock;
    gThreadRecordSettings = savedSettings;
  }

  // Sets the clock and enters m. The result is the entry time when the frame gets a node in the
  // tree and -1 when it does not; in both cases the frame may still be on the stack.
  std::int64_t enter(MethodDesc& m, std::int64_t at, std::int64_t overhead = 0, bool callerFiltered = false,
                     bool special = false) {
    gFakeNow = at;
    return r->enterMethod(nullptr, &m, 0, overhead, callerFiltered, true, false, special, 0);
  }
  // Sets the clock and leaves m. The result is 0 when a frame with a node was left, and -1 when
  // the frame had no node or the method was not matched. With strict set, a method other than the
  // top one changes nothing.
  std::int32_t exit(MethodDesc* m, std::int64_t at, std::int64_t overhead = 0, bool strict = false) {
    gFakeNow = at;
    return r->exitMethod(nullptr, m, overhead, strict);
  }
  // Children are told apart by method and line together, and the result is null when there is no
  // such child.
  CallStackTree* child(CallStackTree* parent, const MethodDesc& m, std::uint16_t line = 0) {
    return parent->findChild(&m, line);
  }
  CallStackTree* root() { return r->_cpuRoot; }
  // A node without a timing record reads as 0 here and in the two helpers below, so a check
  // against 0 does not tell a missing record from an empty one.
  static std::int64_t waiting(const CallStackTree* n) { return n->getTiming() ? n->getTiming()->waitingTime.get() : 0; }
  static std::int64_t blocked(const CallStackTree* n) { return n->getTiming() ? n->getTiming()->blockedTime.get() : 0; }
  static std::int64_t netIo(const CallStackTree* n) { return n->getTiming() ? n->getTiming()->netIoTime.get() : 0; }
};

TEST_F(ThreadFixture, EntryAndExitTimesWithAndWithoutOverhead) {
  struct Case {
    std::int64_t overhead, aTime, bTime;
  };
  // A node's time includes its callees once they are left: a has 50 before b, 40 in b and 110
  // after it, so 200. With an overhead of 10, each of the three periods loses 10: 40 + 30 + 100 =
  // 170, and b keeps 30.
  for (const Case& k : {Case{0, 200, 40}, Case{10, 170, 30}}) {
    SetUp();
    EXPECT_EQ(enter(a, 100, k.overhead), 100);
    enter(b, 150, k.overhead);
    EXPECT_EQ(exit(&b, 190, k.overhead), 0);
    exit(&a, 300, k.overhead);
    CallStackTree* na = child(root(), a);
    ASSERT_NE(na, nullptr);
    CallStackTree* nb = child(na, b);
    ASSERT_NE(nb, nullptr);
    EXPECT_EQ(na->time.get(), k.aTime) << "overhead " << k.overhead;
    EXPECT_EQ(nb->time.get(), k.bTime);
    EXPECT_EQ(na->count.get(), 1u);
    EXPECT_EQ(nb->count.get(), 1u);
    EXPECT_EQ(r->_currentNode, root());
    EXPECT_EQ(r->_depth, 0);
    TearDown();
  }
}

TEST_F(ThreadFixture, WaitEndedByTheNextEntryIsWaitingTime) {
  enter(a, 100);
  r->enterWait(120, nullptr, false);
  EXPECT_EQ(r->_stateCode.load(), THREAD_WAITING);
  enter(b, 170);
  CallStackTree* na = child(root(), a);
  // The entry of b closes the wait: a ran from 100 to 120, which gives 20, and waited from 120 to
  // 170, which gives 50.
  EXPECT_EQ(waiting(na), 50);
  EXPECT_EQ(na->time.get(), 20);
  EXPECT_EQ(r->_stateCode.load(), THREAD_RUNNABLE);
  EXPECT_EQ(r->_timing.waitingCount.get(), 1u);
}

TEST_F(ThreadFixture, WaitThatReentersItsMonitorStaysOneWait) {
  for (std::int64_t overhead : {0, 40}) {
    SetUp();
    enter(a, 10);
    r->enterWait(50, nullptr, false);
    // Stands for a thread that, still in its wait from 50, had to block for the monitor at 100.
    // The blocked start must be dropped at the end and not give a second period.
    r->_blockedStart = 100;
    gFakeNow = 300;
    r->endMonitorState(300, overhead);
    CallStackTree* na = child(root(), a);
    // The wait runs from 50 to 300, so 250, including the part after 100. An overhead of 40 takes
    // 20 off it, not the full 40.
    EXPECT_EQ(waiting(na), overhead == 0 ? 250 : 230);
    EXPECT_EQ(blocked(na), 0);
    EXPECT_EQ(r->_blockedStart, 0);
    TearDown();
  }
}

TEST_F(ThreadFixture, LostExitsAreCompletedAndUnknownExitLeavesEverything) {
  enter(a, 100);
  enter(b, 110);
  enter(c, 120);
  // The exits of c and b never arrived. Leaving a closes them at the same time: c gets 200 - 120 =
  // 80, and a gets 200 - 100 = 100 with its callees included.
  EXPECT_EQ(exit(&a, 200), 0);
  CallStackTree* na = child(root(), a);
  CallStackTree* nb = child(na, b);
  CallStackTree* nc = child(nb, c);
  EXPECT_EQ(nc->time.get(), 80);  // left at 200 as a complete exit
  EXPECT_EQ(na->time.get(), 100);
  EXPECT_EQ(r->_depth, 0);

  enter(a, 300);
  enter(b, 310);
  // No frame of c is open, so the search runs through the whole stack and leaves it empty, back at
  // the root. The strict exit in the next test is the contrast: it keeps both frames.
  EXPECT_EQ(exit(&c, 320), -1);
  EXPECT_EQ(r->_depth, 0);
  EXPECT_EQ(r->_currentNode, root());
}

TEST_F(ThreadFixture, StrictExitOfAnotherMethodChangesNothing) {
  enter(a, 100);
  enter(b, 110);
  EXPECT_EQ(exit(&a, 200, 0, true), -1);
  EXPECT_EQ(r->_depth, 2);
  EXPECT_EQ(r->_currentNode, child(child(root(), a), b));
}

TEST_F(ThreadFixture, ExitBeforeAnyEntryChangesNothing) {
  EXPECT_EQ(exit(&a, 100), -1);
  EXPECT_EQ(root()->getFirstChild(), nullptr);
  // -1 means that no event has started the clock. An unmatched exit must not start it, or the next
  // entry would count time from there.
  EXPECT_EQ(r->_lastEventTime, -1);
}

TEST_F(ThreadFixture, PushFrameFilterRules) {
  // a (profiled) -> f (filtered: one level where profiled code calls it)
  // -> g (filtered below filtered: no node) -> f again (no node).
  EXPECT_GE(enter(a, 100), 0);
  EXPECT_GE(enter(f, 110, 0, true), 0);
  EXPECT_EQ(enter(g, 120, 0, true), -1);
  EXPECT_EQ(enter(f, 130, 0, true), -1);
  // Frames without a node are pushed all the same, so that their exits find a partner and do not
  // take away the frame of f that has the node.
  EXPECT_EQ(r->_depth, 4);
  CallStackTree* nf = child(child(root(), a), f);
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->getFirstChild(), nullptr);
  // The inner frames without node leave the current node where it is.
  EXPECT_EQ(exit(&f, 140), -1);
  EXPECT_EQ(r->_currentNode, nf);
  EXPECT_EQ(exit(&g, 150), -1);
  EXPECT_EQ(r->_currentNode, nf);
  EXPECT_EQ(exit(&f, 160), 0);
  EXPECT_EQ(r->_currentNode, child(root(), a));
  // From 110 to 160: the time of g and of the inner f, which have no nodes, stays with the outer
  // f.
  EXPECT_EQ(nf->time.get(), 50);

  // Agent classes, filter state 2 and a caller-flag mismatch get no node.
  EXPECT_EQ(enter(agentMethod, 200), -1);
  exit(&agentMethod, 201);
  EXPECT_EQ(enter(hidden, 210), -1);
  exit(&hidden, 211);
  // The same flag that gives f a node below a gives b none, because b is not filtered itself.
  EXPECT_EQ(enter(b, 220, 0, true), -1);
  exit(&b, 221);
  EXPECT_EQ(child(root(), a)->getFirstChild(), nf);
  EXPECT_EQ(nf->getNextSibling(), nullptr);
}

TEST_F(ThreadFixture, PushFrameRulesByCpuMode) {
  // The last frame of a chain entered below a profiled a, in dynamic
  // instrumentation (1) and full instrumentation (2).
  struct Frame {
    MethodDesc* m;
    bool callerFiltered;
    bool special;
  };
  // One row: the frames entered below a, and whether the last of them gets a node in each of the
  // two modes.
  struct Case {
    const char* what;
    std::vector<Frame> chain;
    bool sampleAgent;
    bool dynamic, full;
  };
  const std::vector<Case> cases = {
      {"filtered call of profiled code", {{&f, true, false}}, false, true, true},
      {"filtered below filtered", {{&f, true, false}, {&g, true, false}}, false, false, false},
      {"caller-flag mismatch below a filtered frame", {{&f, true, false}, {&b, true, false}}, false, false, false},
      {"special frame despite a mismatch", {{&f, true, false}, {&b, true, true}}, false, true, false},
      {"filtered call of an agent method", {{&agentMethod, true, false}}, false, true, false},
      {"filtered call of a method folded into its class", {{&hidden, true, false}}, false, true, false},
      {"agent method reported as profiled", {{&agentMethod, false, false}}, false, false, false},
      {"agent method with sample-agent, filtered call", {{&agentMethod, true, false}}, true, false, true},
  };
  // The agent options are a global that TearDown does not restore, so this test saves and restores
  // the flag itself.
  const bool savedSampleAgent = gAgentOptions.sampleAgent;
  for (const Case& row : cases) {
    for (int mode : {1, 2}) {
      gThreadRecordSettings.cpuMode = mode;
      gAgentOptions.sampleAgent = row.sampleAgent;
      // A new record for each mode starts with an empty stack, so frames of the previous chain
      // cannot change the outcome.
      r = std::make_unique<LiveThreadManager>(&session, nullptr);
      EXPECT_GE(enter(a, 100), 0);
      std::int64_t last = -1;
      for (const Frame& fr : row.chain) last = enter(*fr.m, 110, 0, fr.callerFiltered, fr.special);
      EXPECT_EQ(last >= 0, mode == 1 ? row.dynamic : row.full) << row.what << " in mode " << mode;
      // The depth counts a and the whole chain, also where the last frame got no node.
      EXPECT_EQ(r->_depth, static_cast<std::int32_t>(row.chain.size()) + 1) << row.what;
    }
  }
  gAgentOptions.sampleAgent = savedSampleAgent;
}

TEST_F(ThreadFixture, RecursionOfFilteredMethodF_F) {
  enter(a, 100);
  enter(f, 110, 0, true);
  enter(f, 120, 0, true);
  exit(&f, 130);
  exit(&f, 140);
  // The inner f has no node, so its exit must not move the current node; otherwise the outer exit
  // would go one level too far and miss a.
  EXPECT_EQ(r->_currentNode, child(root(), a));
  exit(&a, 150);
  EXPECT_EQ(r->_currentNode, root());
  EXPECT_EQ(child(root(), a)->time.get(), 50);
}

TEST_F(ThreadFixture, StackBeyondCapacityIsCountedNotRecorded) {
  gThreadRecordSettings.stackSize = 8;
  r = std::make_unique<LiveThreadManager>(&session, nullptr);
  ::testing::internal::CaptureStderr();
  // Entries are made in two batches so that the overflow goes on after the message was printed,
  // which must not print it again.
  for (int i = 0; i < 12; ++i) enter(a, 100 + i);
  for (int i = 0; i < 12; ++i) enter(a, 200 + i);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r->_depth, 7);
  // With a stack size of 8 the depth stops at 7. Of the 24 entries the other 17 are just counted,
  // and 24 exits must bring both numbers back to 0.
  EXPECT_EQ(r->_overflowDepth, 17);
  EXPECT_NE(err.find("FATAL ERROR: Stack overflow. Aborting."), std::string::npos);
  EXPECT_NE(err.find("Current stack size is 8."), std::string::npos);
  EXPECT_EQ(err.find("Aborting.", err.find("Aborting.") + 1), std::string::npos) << "printed once";
  for (int i = 0; i < 24; ++i) exit(&a, 300 + i);
  EXPECT_EQ(r->_depth, 0);
  EXPECT_EQ(r->_overflowDepth, 0);
  EXPECT_EQ(r->_currentNode, root());
}

TEST_F(ThreadFixture, ExceptionalRunsKeepTheSlowestInSlots) {
  gThreadRecordSettings.exceptionalCap = 2;
  gThreadRecordSettings.exceptionalTimeType = 1;
  enter(a, 10);
  std::int64_t t = 100;
  // Each run starts 100 after the end of the one before: at 100, 230, 340 and 460, so the runs do
  // not overlap.
  for (std::int64_t run : {30, 10, 20, 5}) {
    enter(c, t, 0, false, true);
    exit(&c, t + run);
    t += run + 100;
  }
  CallStackTree* na = child(root(), a);
  // The special nodes sit at reserved values in place of a line number. The two slowest runs, 30
  // and 20, keep a slot each; 10 was pushed out by 20 and 5 never got in, so they add up to 15 at
  // 65531. The node at 65532 exists but has no time.
  EXPECT_EQ(child(na, c, 65530)->time.get(), 30);
  EXPECT_EQ(child(na, c, 65529)->time.get(), 20);
  EXPECT_EQ(child(na, c, 65531)->time.get(), 15);
  EXPECT_EQ(child(na, c, 65532)->time.get(), 0);
}

TEST_F(ThreadFixture, SpecialFrameIsNotUsedWithCpuTime) {
  gThreadRecordSettings.timeType = 2;
  enter(a, 10);
  enter(c, 20, 0, false, true);
  EXPECT_NE(child(child(root(), a), c, 0), nullptr);
}

TEST_F(ThreadFixture, NestedNetIoIsOnePeriod) {
  enter(a, 100);
  gFakeNow = 110;
  r->setNetIo(true);
  gFakeNow = 120;
  r->setNetIo(true);
  r->setNetIo(true);
  gFakeNow = 150;
  r->setNetIo(false);
  // Three starts and two ends leave one level open, so nothing is recorded yet.
  r->setNetIo(false);
  EXPECT_EQ(netIo(child(root(), a)), 0);
  gFakeNow = 170;
  r->setNetIo(false);
  // The last end closes the period that began at 110: 170 - 110 = 60, counted once. That leaves a
  // 10 before and 30 after it, the 40 checked below.
  EXPECT_EQ(netIo(child(root(), a)), 60);
  EXPECT_EQ(child(root(), a)->getTiming()->netIoCount.get(), 1u);
  exit(&a, 200);
  EXPECT_EQ(child(root(), a)->time.get(), 40);
}

TEST_F(ThreadFixture, OverrideOpenedTwiceClosesWithTheSecondReset) {
  enter(a, 100);
  gFakeNow = 110;
  r->setOverrideThreadStatus(3);
  r->setOverrideThreadStatus(2);  // nested: the state stays blocked
  gFakeNow = 150;
  r->resetOverrideThreadStatus();
  EXPECT_EQ(blocked(child(root(), a)), 0);
  gFakeNow = 190;
  r->resetOverrideThreadStatus();
  // The period runs from the first set at 110 to the second reset at 190. The nested set neither
  // restarts it nor changes its state, and the first reset at 150 records nothing.
  EXPECT_EQ(blocked(child(root(), a)), 80);
  r->setOverrideThreadStatus(7);
  EXPECT_EQ(r->_overrideState, THREAD_BLOCKED);
}

TEST_F(ThreadFixture, ResetIsAppliedByTheOwnerAndStartsTheClockAgain) {
  enter(a, 100);
  enter(b, 150);
  r->requestReset(false);
  EXPECT_EQ(child(root(), a)->time.get(), 50);  // nothing changes before the owner applies it
  // This exit is the owner's next event and so applies the reset: the 50 of a and the 50 of b are
  // both gone, while the nodes stay.
  exit(&b, 200);
  EXPECT_EQ(child(root(), a)->time.get(), 0);
  EXPECT_EQ(child(child(root(), a), b)->time.get(), 0);
  exit(&a, 260);
  // Counted from the time the reset was applied: 260 - 200 = 60.
  EXPECT_EQ(child(root(), a)->time.get(), 60);
}

TEST_F(ThreadFixture, FrameTimesGoToMethodStatistics) {
  r->_recordMethodStats = true;
  enter(a, 100);
  r->enterWait(120, nullptr, false);
  gFakeNow = 160;
  r->endMonitorState(160, 0);
  exit(&a, 200);
  const MethodStatsExtremes* e = a._stats.extremes();
  ASSERT_NE(e, nullptr);
  // Running time is 20 before the wait and 40 after it, waiting time is 40 from 120 to 160, and
  // the total covers both.
  EXPECT_EQ(e->values[STATS_RUNNABLE].sum.load(), 60u);
  EXPECT_EQ(e->values[STATS_WAITING].sum.load(), 40u);
  EXPECT_EQ(e->values[STATS_TOTAL].sum.load(), 100u);
}

TEST_F(ThreadFixture, CpuTimeFactorScalesRunnableWallTime) {
  gThreadRecordSettings.timeType = 2;
  gFakeCpu = 1000;
  enter(a, 100);
  gFakeCpu = 1000;
  enter(b, 200);  // 100 wall microseconds wait for a CPU sample
  EXPECT_EQ(child(root(), a)->time.get(), 0);
  gFakeCpu = 1050;  // half of the wall time ran on the CPU
  enter(c, 300);
  // At 200 the CPU clock had not moved, so the 100 of a were held back. The CPU time read at 300
  // settles them at half.
  EXPECT_EQ(child(root(), a)->time.get(), 50);
  // A CPU time that cannot be read skips the sample.
  gCpuReadable = false;
  gFakeCpu = 99999;
  enter(c, 400);
  // The fake clock did write 99999 while reporting failure; the last readable value must remain.
  EXPECT_EQ(r->_cpuTime.get(), 1050);
}

// A CPU clock that went back gives no factor: the wall time is shared among
// the runnable threads the sampler counted last.
TEST_F(ThreadFixture, NegativeCpuTimeFactorSharesTheWallTimeAmongTheSampledRunnableThreads) {
  gThreadClock.runnableThreads = savedClock.runnableThreads;
  setSampledRunnableThreads(4);
  gThreadRecordSettings.timeType = 2;
  gFakeCpu = 1000;
  enter(a, 100);
  enter(b, 500);
  gFakeCpu = 900;
  enter(c, 600);
  // The CPU time went from 1000 back to 900, so the 400 wall microseconds of a are divided by the
  // 4 sampled threads.
  EXPECT_EQ(child(root(), a)->time.get(), 100);
  // The sampled count lives outside the fixture and would otherwise carry over into later tests.
  setSampledRunnableThreads(0);
}

TEST_F(ThreadFixture, SampleTimeGoesByState) {
  EXPECT_EQ(r->_currentNode, root());
  r->addSampleTime(10);  // nothing at the root
  enter(a, 100);
  r->addSampleTime(10);
  r->setThreadState(THREAD_WAITING, 0, false);
  r->addSampleTime(7);
  CallStackTree* na = child(root(), a);
  EXPECT_EQ(na->time.get(), 10);
  // The state at the time of the sample picks the counter, and the 7 waited do not also appear in
  // the 10 of running time.
  EXPECT_EQ(waiting(na), 7);
}

TEST_F(ThreadFixture, ExceptionHandlerLeavesTheFramesAbove) {
  enter(a, 100);
  enter(b, 110);
  enter(c, 120);
  gFakeNow = 150;
  r->exitMethodExceptionally(nullptr, &a, 0);
  // The method that handles the exception stays open, unlike with an ordinary exit of a. The
  // frames of b and c are closed at 150, which gives c its 30.
  EXPECT_EQ(r->_depth, 1);
  EXPECT_EQ(r->_currentNode, child(root(), a));
  EXPECT_EQ(child(child(child(root(), a), b), c)->time.get(), 30);
}

// More children under one node than the record remembers, entered round
// after round: every entry lands on the one node of its method.
TEST_F(ThreadFixture, WideFanOutKeepsOneNodePerMethod) {
  constexpr int kChildren = 600;
  // The size is fixed up front because nodes are looked up by the address of the method; growing
  // the vector later would move the methods.
  std::vector<MethodDesc> methods(kChildren);
  for (MethodDesc& m : methods) m.init(&app, "m", 1, "()V", 3, nullptr, nullptr);
  enter(a, 100);
  std::int64_t t = 100;
  for (int round = 0; round < 3; ++round) {
    for (MethodDesc& m : methods) {
      enter(m, ++t);
      exit(&m, ++t);
    }
  }
  CallStackTree* na = child(root(), a);
  int children = 0;
  for (CallStackTree* n = na->getFirstChild(); n != nullptr; n = n->getNextSibling()) {
    ++children;
    EXPECT_EQ(n->count.get(), 3u);
    EXPECT_EQ(n->parent, na);
  }
  // All these methods share one name and signature, so one node each shows that they are told
  // apart by address.
  EXPECT_EQ(children, kChildren);
}

// A tree given back to the record's pool and started again: its old nodes,
// reused from the pool, are found again only once they are linked anew.
TEST_F(ThreadFixture, RecycledTreeIsBuiltAgain) {
  enter(a, 100);
  enter(b, 110);
  exit(&b, 120);
  exit(&a, 130);
  r->_cpuRoot->recycle(&r->_pool);
  r->_cpuRoot = r->_pool.newNode();
  // The old current node now belongs to the pool. It has to be replaced along with the root, or
  // the next entry would attach below a free node.
  r->_currentNode = r->_cpuRoot;
  enter(a, 200);
  enter(b, 210);
  CallStackTree* na = child(root(), a);
  ASSERT_NE(na, nullptr);
  EXPECT_EQ(r->_currentNode, child(na, b));
  exit(&b, 220);
  exit(&a, 230);
  // Count and time start from nothing although the nodes may be reused: one entry, and 230 - 200 =
  // 30.
  EXPECT_EQ(na->count.get(), 1u);
  EXPECT_EQ(na->time.get(), 30);
}

// Writes the record of `r` and reads it back; the fixture's methods map to
// themselves.
struct WrittenRecordFixture : ThreadFixture {
  CallStackTreePool pool;
  ThreadData back;

  // With a pool the record is written from a copy of its tree, to which the open period is added;
  // with null there is no copy and no open time. Tests may enter a and b but no other method,
  // since these are the ones mapped here. A failed ASSERT ends this helper, not the test that
  // called it.
  void writeAndRead(CallStackTreePool* from) {
    CharVectorDataWriter w(nullptr, nullptr);
    r->writeLiveThreadData(w, from, 0);
    std::vector<char> bytes = test::written(w);
    ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
    reader.setIdSize(8);
    // Methods are written as their addresses, so each one is mapped from its address to itself
    // before reading.
    for (MethodDesc* m : {&a, &b}) reader.mapId(reinterpret_cast<std::uintptr_t>(m), m, ID_METHOD);
    back.read(reader, 57);
    reader.resolveIdRefs();
    ASSERT_FALSE(reader.isFailed());
    // Nothing may be left over: the reader has to consume exactly what the record wrote.
    ASSERT_EQ(reader.available(), 0);
  }
};

TEST_F(WrittenRecordFixture, OpenFrameTimeGoesToTheCopyOfTheCurrentNode) {
  struct Case {
    const char* what;
    std::int32_t timeType;
    bool waiting;
    bool javaFx;
    std::int64_t bTime, aTime, bWaiting;
  };
  // a entered at 100, b at 150 (a has 50 unless that goes elsewhere), written
  // at 400.
  for (const Case& k : {Case{"runnable", 0, false, false, 250, 300, 0},
                        Case{"runnable with CPU time adds nothing", 2, false, false, 0, 0, 0},
                        Case{"open wait from 300", 0, true, false, 0, 50, 100},
                        Case{"JavaFX thread: only a below the root waits", 0, false, true, 250, 250, 0}}) {
    SCOPED_TRACE(k.what);
    SetUp();
    gThreadRecordSettings.timeType = k.timeType;
    r->_javaFxThread = k.javaFx;
    enter(a, 100);
    enter(b, 150);
    if (k.waiting) r->enterWait(300, nullptr, false);
    gFakeNow = 400;
    writeAndRead(&pool);
    CallStackTree* ba = child(back._cpuRoot, a);
    ASSERT_NE(ba, nullptr);
    CallStackTree* bb = child(ba, b);
    ASSERT_NE(bb, nullptr);
    EXPECT_EQ(bb->time.get(), k.bTime);
    EXPECT_EQ(ba->time.get(), k.aTime);
    EXPECT_EQ(waiting(bb), k.bWaiting);
    EXPECT_EQ(back._cpuRoot->time.get(), k.aTime);
    EXPECT_GE(bb->count.get(), 1u);
    // The thread's own tree is unchanged and the copy went back to the pool.
    EXPECT_EQ(child(child(root(), a), b)->time.get(), 0);
    EXPECT_EQ(waiting(child(child(root(), a), b)), 0);
    // The copies of the root, a and b. The pool outlives the cases, and later ones take these
    // three again, so the number does not grow.
    EXPECT_EQ(pool.count, 3);
    // SetUp does not touch the record that was read back, so its tree is emptied here before the
    // next case is read into it.
    back._cpuRoot->recycle(&back._pool);
    back._cpuRoot = back._pool.newNode();
  }
}

TEST_F(WrittenRecordFixture, NoOpenTimeBeforeTheFirstEvent) {
  gFakeNow = 400;
  writeAndRead(&pool);
  // Without an event the last event time is -1. Taking it for a start would put 401 on the root.
  EXPECT_EQ(back._cpuRoot->time.get(), 0);
  EXPECT_EQ(back._cpuRoot->count.get(), 0u);
}

TEST_F(WrittenRecordFixture, JavaFxFrameBelowTheRootWaits) {
  r->_javaFxThread = true;
  enter(a, 100);
  gFakeNow = 400;
  writeAndRead(&pool);
  CallStackTree* ba = child(back._cpuRoot, a);
  ASSERT_NE(ba, nullptr);
  EXPECT_EQ(ba->time.get(), 0);
  // The same thread as in the JavaFX case above, but with a itself as the current node: the open
  // 300 counts as waiting.
  EXPECT_EQ(waiting(ba), 300);
}

TEST_F(WrittenRecordFixture, WithoutPoolTheRootOrThePendingResetsEmptyTreeIsWritten) {
  enter(a, 100);
  enter(b, 150);
  gFakeNow = 400;
  writeAndRead(nullptr);
  ASSERT_NE(child(back._cpuRoot, a), nullptr);
  EXPECT_EQ(child(back._cpuRoot, a)->time.get(), 50);  // no open time

  r->requestReset(false);
  back._cpuRoot->recycle(&back._pool);
  back._cpuRoot = back._pool.newNode();
  writeAndRead(nullptr);
  // No event follows the request, so the reset is still pending when the record is written. The
  // flag travels with it, and an empty tree stands in for the old values.
  EXPECT_TRUE(back._resetPending.load());
  EXPECT_EQ(back._cpuRoot->getFirstChild(), nullptr);
  EXPECT_EQ(back._cpuRoot->time.get(), 0);

  // With a pool the copy keeps the structure without the recorded values.
  back._cpuRoot->recycle(&back._pool);
  back._cpuRoot = back._pool.newNode();
  gThreadRecordSettings.timeType = 2;  // no open runnable time either
  // The pending reset is treated differently with a pool: a and b are both there, but the 50
  // recorded for a is not.
  writeAndRead(&pool);
  ASSERT_NE(child(back._cpuRoot, a), nullptr);
  EXPECT_EQ(child(back._cpuRoot, a)->time.get(), 0);
  EXPECT_NE(child(child(back._cpuRoot, a), b), nullptr);
}

// A view of a running thread gets the time of its open period at the merged
// copy of its current node, in the modes the period counts in: a wait of
// 8000 and a block of 7000 still open at the merge.
TEST_F(ThreadFixture, MergedViewGetsTheStillOpenPeriodInItsModes) {
  struct Case {
    std::int32_t mode;
    std::int64_t waitingA, blockedB;
    std::uint32_t countA;
  };
  gThreadRecordSettings.cpuMode = 1;
  LiveThreadManager other(&session, nullptr);
  enter(a, 1000);
  r->enterWait(2000, nullptr, false);
  // Going back in time is fine here, as each record keeps its own last event time and b belongs to
  // the other one.
  gFakeNow = 500;
  other.enterMethod(nullptr, &b, 0, 0, false, true, false, false, 0);
  other.enterBlocked(3000, nullptr, false);
  gFakeNow = 10000;
  CpuProfilingSession cpu(&session, "");
  for (const Case& k : {Case{MODE_RUNNABLE, 0, 0, 1}, Case{MODE_WAITING, 8000, 0, 2}, Case{MODE_BLOCKED, 0, 7000, 1},
                        Case{MODE_ALL_STATES, 8000, 7000, 1}, Case{MODE_NET_IO, 0, 0, 1}}) {
    // A fresh target for each mode, so that the sums of one mode do not run into the next.
    CallStackTree* target = cpu._pool.newNode();
    for (LiveThreadManager* t : {r.get(), &other}) {
      // The visitor is armed again for each thread before its tree is merged, with the mode of
      // this row.
      armMerge(cpu._viewSource.mergeVisitor(), cpu._viewSource, k.mode, 0, nullptr, nullptr, false, nullptr);
      cpu._viewSource.mergeThreadTree(t, t->_cpuRoot, target);
    }
    const CallStackTree* mergedA = target->findChild(&a, 0);
    const CallStackTree* mergedB = target->findChild(&b, 0);
    // A mode in which the thread has nothing to show may leave out the node altogether, which
    // counts as 0. Otherwise the wait gives 10000 - 2000 = 8000 and the block 10000 - 3000 = 7000.
    EXPECT_EQ(mergedA != nullptr ? mergedA->time.get() : 0, k.waitingA) << k.mode;
    EXPECT_EQ(mergedB != nullptr ? mergedB->time.get() : 0, k.blockedB) << k.mode;
    // In mode 1 the count of the entry shows; mode 2 adds the open wait.
    if (k.mode == MODE_RUNNABLE || k.mode == MODE_WAITING) {
      ASSERT_NE(mergedA, nullptr) << k.mode;
      EXPECT_EQ(mergedA->count.get(), k.countA - (k.mode == MODE_WAITING ? 1u : 0u)) << k.mode;
    }
    target->recycle(&cpu._pool);
  }
  // The threads' own trees are untouched.
  EXPECT_EQ(waiting(child(root(), a)), 0);
  // The open periods went to the merged copies; adding them here too would count them twice once
  // the wait and the block end.
  EXPECT_EQ(blocked(other._cpuRoot->findChild(&b, 0)), 0);
}

// A view merge while the owner applies a reset: the merge (under the lock
// that requests take, here a mutex) either sees the reset pending and takes
// the empty tree, or reads the tree after the reset, never the timing
// records being freed. Fails under AddressSanitizer or ThreadSanitizer when
// the flag is cleared before the reset is done.
TEST_F(ThreadFixture, ResetAppliedByTheOwnerWhileAViewMerges) {
  gThreadRecordSettings.cpuMode = 1;
  CpuProfilingSession cpu(&session, "");
  enter(a, 100);
  CallStackTree* node = r->_currentNode;
  // One method at 200 different lines gives 200 separate nodes, enough for a reset and a merge to
  // overlap.
  for (int i = 0; i < 200; ++i) node->addChild(&b, static_cast<std::uint16_t>(i), &r->_pool);
  std::mutex threadLock;
  std::atomic<bool> done{false};
  std::thread owner([&] {
    for (int i = 0; i < 300; ++i) {
      // Timing records for the reset to free.
      for (CallStackTree* n = node->getFirstChild(); n != nullptr; n = n->getNextSibling()) n->addWaitingTime(1, 1);
      {
        std::lock_guard<std::mutex> held(threadLock);
        r->requestReset(false);
      }
      // Runs outside the lock on purpose: the overlap of this call with a merge is what the test
      // is about.
      r->applyReset();
    }
    done.store(true);
  });
  int merges = 0;
  // At least one merge is made even if the owner has finished before the loop starts.
  while (!done.load() || merges == 0) {
    CallStackTree* target = cpu._pool.newNode();
    {
      // Held for the choice of the tree and for the merge. The owner cannot request the next reset
      // until the merge is over, so the tree chosen here is not reset halfway through.
      std::lock_guard<std::mutex> held(threadLock);
      // The flag decides which tree may be read: while it is set the owner may be freeing timing
      // records, so the shared empty tree is merged in place of the real one.
      CallStackTree* tree = r->_resetPending.load(std::memory_order_acquire)
                                ? const_cast<CallStackTree*>(emptyCallTree())
                                : r->_cpuRoot;
      armMerge(cpu._viewSource.mergeVisitor(), cpu._viewSource, MODE_WAITING, 0, nullptr, nullptr, false, nullptr);
      cpu._viewSource.mergeThreadTree(r.get(), tree, target);
    }
    target->recycle(&cpu._pool);
    ++merges;
  }
  // The owner uses the record, the mutex and the node by reference, so it has to end before they
  // go out of scope.
  owner.join();
  EXPECT_GT(merges, 0);
}

} // namespace
} // namespace mervolant
