#include "cpu/MonitorViews.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ClassData.h"
#include "core/ProfilingSession.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/CpuSnapshotSection.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/MonitorRegistry.h"
#include "cpu/RawId.h"
#include "cpu/ThreadData.h"
#include "runtime/IntHashSet.h"
#include "TreeTestSupport.h"

namespace mervolant {
namespace {

using test::fakeMethod;
using test::written;

std::vector<char> bytesOf(CharVectorDataWriter& w) { return written(w); }

struct ViewsFixture : ::testing::Test {
  ProfilingSession session;
  MonitorState state;
  ClassData classA{"a.Lock", 0};

  MonitorRecord* record(std::uint64_t key, ClassData* c, std::uint32_t blocked, std::int64_t blockedTime,
                        std::uint32_t waiting) {
    MonitorRecord* m = state.recordFor(key, c, nullptr);
    m->statistics.blockedCount = blocked;
    m->statistics.blockedTime = blockedTime;
    m->statistics.waitingCount = waiting;
    return m;
  }
};

// Kind 0: one group per monitor class with summed statistics; records
// without counts are left out; a byte 0 ends the list.
TEST_F(ViewsFixture, MonitorClassesAreGroupedWithSummedStatistics) {
  record(1, &classA, 1, 10, 0);
  record(2, &classA, 2, 30, 1);
  record(3, nullptr, 0, 0, 4);
  record(4, &classA, 0, 0, 0);
  CharVectorDataWriter w(nullptr, nullptr);
  writeMonitorNameList(state, w, 0, {});
  std::vector<char> bytes = bytesOf(w);
  ByteArrayDataReader r(bytes.data(), static_cast<int>(bytes.size()));
  std::map<std::string, TimingStatistics> groups;
  while (r.readByte() == 1) {
    char* name = r.readString();
    groups[name].read(r, 57);
    std::free(name);
  }
  EXPECT_FALSE(r.isFailed());
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups["a.Lock"].blockedCount.get(), 3u);
  EXPECT_EQ(groups["a.Lock"].blockedTime.get(), 40);
  EXPECT_EQ(groups["a.Lock"].waitingCount.get(), 1u);
  EXPECT_EQ(groups[""].waitingCount.get(), 4u);
}

TEST_F(ViewsFixture, MonitorListSkipsRecordsWithoutCounts) {
  record(1, &classA, 0, 0, 0);
  CharVectorDataWriter empty(nullptr, nullptr);
  writeMonitorNameList(state, empty, 1, {});
  EXPECT_EQ(bytesOf(empty), std::vector<char>{0});

  MonitorRecord* m = record(2, nullptr, 1, 5, 0);
  CharVectorDataWriter w(nullptr, nullptr);
  writeMonitorNameList(state, w, 1, {});
  std::vector<char> bytes = bytesOf(w);
  ByteArrayDataReader r(bytes.data(), static_cast<int>(bytes.size()));
  EXPECT_EQ(r.readByte(), 1);
  char* text = r.readString();
  EXPECT_EQ(std::string(text), "[raw monitor] (id: " + std::to_string(m->monitorId) + ")");
  std::free(text);
  TimingStatistics s;
  s.read(r, 57);
  EXPECT_EQ(r.readByte(), 0);
  EXPECT_FALSE(r.isFailed());
}

// Command 35 hands the kept events over once; open periods that reach their
// threshold come every time, a wait longer than the 32-bit range included.
TEST_F(ViewsFixture, HistoryTakesKeptEventsOnceAndRepeatsOpenPeriods) {
  LiveThreadManager worker(&session, nullptr);
  worker._threadInfo = new ThreadInfo(&worker, "w", "g", "", 0);
  state.waitingThreshold = 1000;
  state.blockedThreshold = 1000;
  MonitorRecord* m = record(9, &classA, 0, 0, 0);
  MonitorEvent kept;
  kept.thread = &worker;
  kept.monitorId = m->monitorId;
  kept.duration = 2000;
  state.keepMonitorEvent(kept);
  ASSERT_EQ(state.keptEvents.size(), 1u);
  // An open wait that started 40 minutes before the request.
  worker._monitorRecord = m;
  state.fillEvent(m, &worker, 0, nullptr, kMonitorWait, nullptr);
  std::vector<LiveThreadManager*> threads{&worker};
  const std::int64_t now = 40LL * 60 * 1000000;

  auto history = [&](int* keptCount, int* openCount, std::uint32_t* openDuration) {
    CharVectorDataWriter w(nullptr, nullptr);
    IntHashSet ids(0.75f);
    writeMonitorHistoryEvents(state, w, ids, now, nullptr, &threads);
    std::vector<char> bytes = bytesOf(w);
    ByteArrayDataReader r(bytes.data(), static_cast<int>(bytes.size()));
    MonitorEvent e;
    *keptCount = 0;
    *openCount = 0;
    while (r.readByte() == 1) {
      e.read(r, 57);
      ++*keptCount;
    }
    while (r.readByte() == 1) {
      e.read(r, 57);
      *openDuration = e.duration;
      ++*openCount;
    }
    EXPECT_EQ(r.readInt(), 1000);
    EXPECT_EQ(r.readInt(), 1000);
    EXPECT_FALSE(r.isFailed());
  };
  int keptCount = 0, openCount = 0;
  std::uint32_t duration = 0;
  history(&keptCount, &openCount, &duration);
  EXPECT_EQ(keptCount, 1);
  EXPECT_EQ(openCount, 1);
  EXPECT_EQ(duration, 2147483647u);
  history(&keptCount, &openCount, &duration);
  EXPECT_EQ(keptCount, 0);
  EXPECT_EQ(openCount, 1);
  worker._monitorRecord = nullptr;
  worker._pendingEvent = nullptr;
}

// The open periods of other threads are copied while their owners fill
// and finish them: a copy is always one whole event (its start tells its
// monitor), never parts of two. Run under ThreadSanitizer too.
TEST_F(ViewsFixture, OpenPeriodsAreCopiedWholeWhileTheirOwnerWritesThem) {
  LiveThreadManager worker(&session, nullptr);
  worker._threadInfo = new ThreadInfo(&worker, "w", "g", "", 0);
  state.waitingThreshold = 1 << 30;
  state.blockedThreshold = 1 << 30;
  MonitorRecord* even = record(11, &classA, 0, 0, 0);
  MonitorRecord* odd = record(12, &classA, 0, 0, 0);
  std::atomic<bool> done{false};
  std::thread owner([&] {
    for (std::int64_t i = 1; i <= 20000; ++i) {
      MonitorRecord* m = (i % 2 == 0) ? even : odd;
      worker._monitorRecord = m;
      state.fillEvent(m, &worker, i, nullptr, kMonitorWait, nullptr);
      finishMonitorPeriod(&worker, i + 1, false);
    }
    done.store(true);
  });
  std::vector<LiveThreadManager*> threads{&worker};
  int copies = 0;
  while (!done.load()) {
    collectInProgressMonitors(state, threads, 1 << 20);
    for (const MonitorEvent& e : state.pendingEvents) {
      ASSERT_EQ(e.monitorId, (e.start % 2 == 0 ? even : odd)->monitorId) << e.start;
      ASSERT_EQ(e.thread, &worker);
      ++copies;
    }
  }
  owner.join();
  worker._monitorRecord = nullptr;
  SUCCEED() << copies << " copies";
}

// The tree copy holds exactly the collected nodes (a shared path once),
// each carrying its source address in the id slot.
TEST_F(ViewsFixture, TreeCopyHoldsTheCollectedNodesOnce) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* path = root;
  for (int i = 1; i <= 20; ++i) path = path->addChild(fakeMethod(i), static_cast<std::uint16_t>(i), &pool);
  CallStackTree* x = path->addChild(fakeMethod(30), 0, &pool);
  CallStackTree* y = path->addChild(fakeMethod(31), 0, &pool);
  root->addChild(fakeMethod(40), 0, &pool);  // no event here
  CallStackTree* nx = state.monitorTreeNode(x, nullptr);
  CallStackTree* ny = state.monitorTreeNode(y, nullptr);
  state.monitorTreeNode(root->getFirstChild(), nullptr);
  IntHashSet ids(0.75f);
  MonitorEvent a, b;
  a.threadNode = nx;
  b.threadNode = ny;
  CharVectorDataWriter sink(nullptr, nullptr);
  a.write(sink, &ids);
  b.write(sink, &ids);

  CharVectorDataWriter w(nullptr, nullptr);
  writeMonitorTreeCopy(state, w, ids, nullptr);
  std::vector<char> bytes = bytesOf(w);
  // Fields-first stream: byte 1, source id, method, line, children, byte 0.
  ByteArrayDataReader r(bytes.data(), static_cast<int>(bytes.size()));
  std::vector<std::uint64_t> sources;
  int depth = 0, maxDepth = 0;
  while (true) {
    int tag = r.readByte();
    if (r.isFailed()) break;
    if (tag == 1) {
      sources.push_back(r.readId());
      r.readId();
      r.readShort();
      maxDepth = std::max(maxDepth, ++depth);
    } else {
      ASSERT_EQ(tag, 0);
      if (--depth == 0) break;
    }
  }
  EXPECT_FALSE(r.isFailed());
  EXPECT_EQ(depth, 0);
  ASSERT_EQ(sources.size(), 1u + 20 + 2);
  EXPECT_EQ(maxDepth, 1 + 20 + 1);
  EXPECT_EQ(sources[0], rawId(state.tree));
  for (std::uint64_t id : sources) EXPECT_TRUE(ids.contains(static_cast<std::int64_t>(id))) << id;
  root->deleteTree();
}

// A snapshot's history: its kept events once, then the saved open periods
// that pass their threshold and have a described thread, the thresholds;
// the names come from the records read.
TEST_F(ViewsFixture, SnapshotRowsAnswerFromTheDataRead) {
  CpuSnapshotData data;
  data.blockedThreshold = 100;
  data.waitingThreshold = 10;
  ThreadData described;
  described._threadInfo = new ThreadInfo(&described, "worker", "main", "", 0);
  ThreadData undescribed;
  MonitorEvent kept;
  kept.thread = &described;
  kept.duration = 500;
  MonitorEvent longWait = kept;  // kind 2, threshold 10
  longWait.duration = 10;
  MonitorEvent shortBlock = kept;
  shortBlock.kind = kMonitorContended;
  shortBlock.duration = 99;
  MonitorEvent noInfo = longWait;
  noInfo.thread = &undescribed;
  data.keptMonitorEvents.push_back(kept);
  data.pendingMonitorEvents = {longWait, shortBlock, noInfo};
  auto* m = new MonitorRecord();
  m->monitorClass = &classA;
  m->statistics.blockedCount = 2;
  data.monitorRecords.push_back(m);

  auto expectedStart = [&](bool withKept) {
    CharVectorDataWriter w(nullptr, nullptr);
    IntHashSet ids(0.75f);
    if (withKept) {
      w.writeByte(1);
      kept.write(w, &ids);
    }
    w.writeByte(0);
    w.writeByte(1);
    longWait.write(w, &ids);
    w.writeByte(0);
    w.writeInt(100);
    w.writeInt(10);
    return bytesOf(w);
  };
  for (bool first : {true, false}) {
    CharVectorDataWriter w(nullptr, nullptr);
    writeSnapshotMonitorHistory(nullptr, data, w);
    std::vector<char> bytes = bytesOf(w);
    std::vector<char> start = expectedStart(first);
    ASSERT_GE(bytes.size(), start.size());
    EXPECT_EQ(std::vector<char>(bytes.begin(), bytes.begin() + static_cast<long>(start.size())), start)
        << (first ? "first" : "second") << " history";
  }

  CharVectorDataWriter names(nullptr, nullptr);
  writeSnapshotMonitorNames(nullptr, data, names, 0);
  CharVectorDataWriter liveNames(nullptr, nullptr);
  record(7, &classA, 2, 0, 0);
  writeMonitorNameList(state, liveNames, 0, {});
  liveNames.writeByte(0);  // the class descriptors of a session without class part
  EXPECT_EQ(bytesOf(names), bytesOf(liveNames));
}

// A session that counts how deep its lock set is held.
struct CountingSession : ProfilingSession {
  int held = 0;
  void lock(LockMask, JNIEnv*) override { ++held; }
  void unlock(LockMask, JNIEnv*) override { --held; }
};

// A sink that notes bytes leaving while a lock of the session is held.
class WatchingWriter : public DataWriter {
 public:
  explicit WatchingWriter(const CountingSession& session) : DataWriter(nullptr, nullptr), _session(session) {}
  int write(const void*, int length) override {
    if (_session.held != 0) sentUnderLock = true;
    sent += length;
    return length;
  }
  bool sentUnderLock = false;
  long sent = 0;

 private:
  const CountingSession& _session;
};

// Replies of commands 35 and 37 larger than the writer's buffer reach
// the sink only after the locks are released: a front end that reads slowly
// holds up no thread start or end and no monitor event.
TEST(MonitorViewsLockTest, LargeRepliesLeaveAfterTheLocks) {
  CountingSession session;
  CpuProfilingSession cpu(&session, "");
  session._cpuSession = &cpu;
  ClassData lockClass("a.Lock", 0);
  MonitorState& state = cpu._monitors;
  MonitorEvent kept;
  kept.kind = kMonitorContended;
  kept.duration = 5;
  for (std::uint64_t key = 1; key <= 6000; ++key) {
    MonitorRecord* m = state.recordFor(key, &lockClass, nullptr);
    m->statistics.blockedCount = 1;
    kept.monitorId = m->monitorId;
    state.keptEvents.push_back(kept);
  }
  struct Row {
    const char* name;
    void (*write)(ProfilingSession*, DataWriter&);
  };
  const Row rows[] = {
      {"history", [](ProfilingSession* s, DataWriter& w) { writeMonitorHistory(s, w, nullptr); }},
      {"names", [](ProfilingSession* s, DataWriter& w) { writeMonitorNames(s, w, 1, nullptr); }},
  };
  for (const Row& row : rows) {
    WatchingWriter w(session);
    row.write(&session, w);
    w.flush();
    EXPECT_FALSE(w.sentUnderLock) << row.name;
    EXPECT_EQ(session.held, 0) << row.name;
    EXPECT_GT(w.sent, DataWriter::kBufferSize) << row.name;
  }
  session._cpuSession = nullptr;
}

} // namespace
} // namespace mervolant
