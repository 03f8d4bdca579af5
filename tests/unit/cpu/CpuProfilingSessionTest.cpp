#include "cpu/CpuProfilingSession.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/SessionSettings.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuRecording.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/RawId.h"
#include "cpu/ThreadData.h"
#include "cpu/ThreadLifecycle.h"
#include "cpu/RecordsFixture.h"
#include "cpu/TreeTestSupport.h"
#include "platform/Files.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"
#include "support/ScratchDirectory.h"

namespace mervolant {
namespace {

using test::describe;
using test::fakeMethod;

struct Reply {
  std::vector<char> bytes;
  explicit Reply(CharVectorDataWriter& w) {
    w.flush();
    bytes = w.getBytes();
  }
  ByteArrayDataReader reader() const { return ByteArrayDataReader(bytes.data(), static_cast<int>(bytes.size())); }
};

TEST(CpuProfilingSession, CallTracesWithSectionPositions) {
  test::ScratchDirectory dir("mv-cpu");
  CpuProfilingSession cpu(nullptr, dir.path().string());
  {  // before the tracer ever started
    CharVectorDataWriter w(nullptr, nullptr);
    cpu.writeCallTraces(&w, nullptr);
    Reply r(w);
    EXPECT_EQ(r.bytes, std::vector<char>(8, 0));
  }
  ThreadData* t1 = new ThreadData();
  ThreadData* t2 = new ThreadData();
  cpu._threads = {t1, t2};
  cpu._callTraces = new std::vector<CallTraceEntry>{
      {t1, nullptr, 5}, {t1, fakeMethod(1), 10}, {t1, fakeMethod(1), -12},
      {t2, nullptr, 20}, {t2, fakeMethod(2), 21}, {t2, nullptr, 30},  // a last marker: position 3
  };
  CharVectorDataWriter w(nullptr, nullptr);
  cpu.writeCallTraces(&w, nullptr);
  Reply r(w);
  ByteArrayDataReader in = r.reader();
  ASSERT_EQ(in.readInt(), 3);
  const std::int64_t times[] = {10, -12, 21};
  const ThreadData* threads[] = {t1, t1, t2};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(in.readRawLong(), static_cast<std::int64_t>(rawId(threads[i])));
    in.readRawLong();
    EXPECT_EQ(in.readLong(), times[i]);
  }
  ASSERT_EQ(in.readInt(), 3);
  EXPECT_EQ(in.readInt(), 0);
  EXPECT_EQ(in.readInt(), 2);
  EXPECT_EQ(in.readInt(), 3);
  EXPECT_EQ(in.available(), 0);

  CharVectorDataWriter again(nullptr, nullptr);
  cpu.writeCallTraces(&again, nullptr);
  EXPECT_EQ(Reply(again).bytes, std::vector<char>(8, 0));
  ASSERT_NE(cpu._callTraces, nullptr);
}

TEST(CpuProfilingSession, ThreadDumpsAreSentOnceAndTheFileGoesWithThePart) {
  test::ScratchDirectory dir("mv-cpu");
  std::string path;
  {
    CpuProfilingSession cpu(nullptr, dir.path().string());
    ASSERT_TRUE(cpu._deadThreads.isOpen());
    path = cpu._deadThreads.path();
    ThreadData* quiet = new ThreadData();
    ThreadData* dumped = new ThreadData();
    dumped->_threadDumps.push_back({1000, THREAD_WAITING, new std::vector<FrameRecord>{{fakeMethod(3), 7}}});
    cpu._threads = {quiet, dumped};
    CharVectorDataWriter w(nullptr, nullptr);
    cpu.writeThreadDumps(&w, nullptr);
    Reply r(w);
    ByteArrayDataReader in = r.reader();
    EXPECT_EQ(in.readByte(), 1);
    EXPECT_EQ(in.readRawLong(), static_cast<std::int64_t>(rawId(dumped)));
    EXPECT_TRUE(dumped->_threadDumps.empty());
    EXPECT_EQ(r.bytes.back(), 0);

    CharVectorDataWriter again(nullptr, nullptr);
    cpu.writeThreadDumps(&again, nullptr);
    EXPECT_EQ(Reply(again).bytes, std::vector<char>{0});
    int fd = platform::openFileForReading(path.c_str());
    EXPECT_GE(fd, 0);
    platform::closeFile(fd);
  }
  EXPECT_LT(platform::openFileForReading(path.c_str()), 0);
}

// The search runs only with dynamic instrumentation, and it counts the
// folded threads' tree only when that tree was merged for runnable time.
TEST(CpuProfilingSession, OverheadSearchSettingsAndDeadThreadsTreeMode) {
  test::ScratchDirectory dir("mv-cpu");
  ProfilingSession session;
  ClassData owner("app.Util", 0);
  ClassProfilingSession classes(&session);
  session._classSession = &classes;
  auto* tiny = new MethodDesc(&owner, "tiny", 4);  // owned by the class part
  classes.addMethod(tiny);
  CpuProfilingSession cpu(&session, dir.path().string());
  CallStackTree* dead = cpu._pool.newNode();
  CallStackTree* node = dead->addChild(tiny, 1, &cpu._pool);
  node->time = 20000;
  node->count = 2000;
  cpu._callTreeViewData.deadThreadsTree = dead;

  SessionSettings settings;
  settings.instrumentationType = 3;  // sampling
  cpu._callTreeViewData.threadStateMode = MODE_RUNNABLE;
  cpu.findOverheadHotspots(&settings, nullptr);
  EXPECT_TRUE(cpu._overheadHotspots.candidates().empty());

  settings.instrumentationType = 1;
  cpu._callTreeViewData.threadStateMode = MODE_ALL_STATES;
  cpu.findOverheadHotspots(&settings, nullptr);
  EXPECT_TRUE(cpu._overheadHotspots.candidates().empty());

  cpu._callTreeViewData.threadStateMode = MODE_RUNNABLE;
  cpu.findOverheadHotspots(&settings, nullptr);
  EXPECT_EQ(cpu._overheadHotspots.candidates(), std::vector<MethodDesc*>{tiny});
  session._classSession = nullptr;
}

// Ended threads are folded once, and only 10 s after their end (with or
// without a description); their trees come back from the file, and the
// call-tree view's dead-threads tree gets them when the view exists.
TEST(CpuProfilingSession, EndedThreadsAreFoldedOnceAfterTenSeconds) {
  test::ScratchDirectory dir("mv-cpu");
  ProfilingSession session;
  CpuProfilingSession cpu(&session, dir.path().string());
  test::Records records;
  MethodDesc* work = records.method(0);  // the merge reads its filter state
  constexpr std::int64_t now = 100000000;
  std::vector<std::unique_ptr<LiveThreadManager>> owned;
  auto record = [&](std::int64_t endTime, bool described, std::int64_t time) {
    owned.push_back(std::make_unique<LiveThreadManager>(&session, nullptr));
    LiveThreadManager* r = owned.back().get();
    if (described) r->_threadInfo = new ThreadInfo(r, "worker", "main", "", 0);
    if (endTime >= 0) r->_stateCode.store(THREAD_ENDED);
    r->_endTime = endTime;
    r->_cpuRoot->addChild(work, 3, &r->_pool)->time = time;
    return r;
  };
  LiveThreadManager* old = record(now - CpuProfilingSession::kFoldAgeMicros - 1, true, 70);
  LiveThreadManager* oldUndescribed = record(now - 20000000, false, 30);
  LiveThreadManager* recent = record(now - 9000000, true, 5);
  LiveThreadManager* recentUndescribed = record(now - 1000, false, 5);
  LiveThreadManager* alive = record(-1, true, 5);
  const std::vector<LiveThreadManager*> list{old, oldUndescribed, recent, recentUndescribed, alive};
  const std::string oldTree = describe(old->_cpuRoot);
  cpu._callTreeViewData.threadStateMode = MODE_RUNNABLE;

  cpu.foldEndedThreads(list, now, nullptr);
  LiveCpuViewSource& source = cpu._viewSource;
  for (LiveThreadManager* r : {old, oldUndescribed}) {
    EXPECT_TRUE(source.isFolded(r));
    EXPECT_GE(r->_deadFileOffset, 0);
    EXPECT_EQ(r->_cpuRoot, nullptr);
  }
  for (LiveThreadManager* r : {recent, recentUndescribed, alive}) {
    EXPECT_FALSE(source.isFolded(r));
    EXPECT_NE(r->_cpuRoot, nullptr);
  }
  CpuViewData& view = cpu._callTreeViewData;
  ASSERT_NE(view.deadThreadsTree, nullptr);
  EXPECT_EQ(view.deadThreadsTree->findChild(work, 3)->time, 100);
  EXPECT_TRUE(view.mergedDeadThreads.contains(static_cast<std::int64_t>(rawId(old))));
  EXPECT_EQ(view.mergedDeadThreads.count(), 2);

  // Folded at most once: a later call appends nothing for them.
  const std::int64_t offset = old->_deadFileOffset;
  cpu.foldEndedThreads(list, now + 2000000, nullptr);
  EXPECT_EQ(old->_deadFileOffset, offset);
  EXPECT_TRUE(source.isFolded(recent)) << "its ten seconds are over";
  EXPECT_EQ(view.deadThreadsTree->findChild(work, 3)->time, 105);
  source.readBack(old);
  EXPECT_EQ(describe(old->_cpuRoot), oldTree);
  source.dropReadBack(old);

  // Without the file nothing is folded: the trees stay in memory.
  cpu._deadThreads.close();
  cpu.foldEndedThreads(list, now + 100000000, nullptr);
  EXPECT_FALSE(source.isFolded(recentUndescribed));
  EXPECT_NE(recentUndescribed->_cpuRoot, nullptr);
}

// Before the call-tree view exists the fold leaves the merge to the view
// builder, which reads the folded threads from the file.
TEST(CpuProfilingSession, FoldBeforeAnyViewLeavesTheDeadThreadsTreeToTheBuilder) {
  test::ScratchDirectory dir("mv-cpu");
  ProfilingSession session;
  CpuProfilingSession cpu(&session, dir.path().string());
  test::Records records;  // the fold looks for script methods in the tree
  LiveThreadManager ended(&session, nullptr);
  ended._stateCode.store(THREAD_ENDED);
  ended._endTime = 0;
  ended._cpuRoot->addChild(records.method(0), 1, &ended._pool)->time = 9;
  cpu.foldEndedThreads({&ended}, CpuProfilingSession::kFoldAgeMicros + 1, nullptr);
  EXPECT_TRUE(cpu._viewSource.isFolded(&ended));
  EXPECT_EQ(cpu._callTreeViewData.deadThreadsTree, nullptr);
  EXPECT_EQ(cpu._callTreeViewData.mergedDeadThreads.count(), 0);
}

// Command 102 reads no folded tree: a thread folded before the request still
// has its script-split methods reported, once.
TEST(CpuProfilingSession, ScriptMethodsOfAFoldedThreadAreReported) {
  test::ScratchDirectory dir("mv-cpu");
  CpuProfilingSession cpu(nullptr, dir.path().string());
  test::Records records;
  MethodDesc* script = records.method(0, records.klass(CLASS_KIND_SPLIT_SCRIPT, "page.js"), "main.js");
  LiveThreadManager ended(nullptr, nullptr);
  ended._stateCode.store(THREAD_ENDED);
  ended._endTime = 0;
  ended._cpuRoot->addChild(script, 0, &ended._pool)->addChild(records.method(0), 3, &ended._pool)->time = 40;
  cpu.foldEndedThreads({&ended}, CpuProfilingSession::kFoldAgeMicros + 1, nullptr);
  ASSERT_TRUE(cpu._viewSource.isFolded(&ended));
  threadRecordList().push_back(&ended);
  // The reply up to the descriptors: no reset, the count, the raw ids.
  auto report = [&cpu] {
    CharVectorDataWriter w(nullptr, nullptr);
    cpu.writeJavaScriptNodes(&w, nullptr);
    return Reply(w).bytes;
  };
  auto expected = [](const std::vector<MethodDesc*>& methods) {
    CharVectorDataWriter w(nullptr, nullptr);
    w.writeBoolean(false);
    w.writeInt(static_cast<std::int32_t>(methods.size()));
    for (MethodDesc* m : methods) writeRawId(w, rawId(m));
    return Reply(w).bytes;
  };
  auto startsWith = [](const std::vector<char>& bytes, const std::vector<char>& start) {
    return bytes.size() >= start.size() && std::equal(start.begin(), start.end(), bytes.begin());
  };
  EXPECT_TRUE(startsWith(report(), expected({script})));
  EXPECT_TRUE(startsWith(report(), expected({}))) << "reported once";
  threadRecordList().pop_back();
}

// Command 79: annotation nodes with time, or with state time below them,
// once per matching prefix as their root path; a folded thread is read back
// and leaves memory again.
TEST(CpuProfilingSession, ExecutionSitesPerPrefixIncludingFoldedThreads) {
  test::ScratchDirectory dir("mv-cpu");
  CpuProfilingSession cpu(nullptr, dir.path().string());
  test::Records records;
  ClassData* annotations = records.klass(CLASS_KIND_ANNOTATION, "_mervolant_annotation_class");
  MethodDesc* run = records.method(0);
  MethodDesc* get = records.method(0, annotations, "GET /index");
  MethodDesc* post = records.method(0, annotations, "POST /form");
  MethodDesc* idle = records.method(0, annotations, "GET /idle");
  MethodDesc* io = records.method(0, nullptr, "read");

  auto* live = new ThreadData();
  CallStackTreePool& lp = live->_pool;
  live->_cpuRoot->time = 60;
  CallStackTree* runNode = live->_cpuRoot->addChild(run, 1, &lp);
  runNode->time = 60;
  CallStackTree* getNode = runNode->addChild(get, 0, &lp);  // no time of its own
  getNode->addChild(io, 7, &lp)->timingRecord()->waitingTime = 5;
  runNode->addChild(idle, 0, &lp);  // neither time nor state time
  auto* folded = new ThreadData();
  folded->_cpuRoot->addChild(post, 0, &folded->_pool)->time = 10;
  cpu._threads = {live, folded};
  folded->_deadFileOffset = cpu._deadThreads.append(folded);
  ASSERT_GE(folded->_deadFileOffset, 0);
  cpu._viewSource.dropReadBack(folded);

  // The expected sites: the root path of each matching node, written as a view.
  CallStackTreePool pool;
  CharVectorDataWriter expected(nullptr, nullptr);
  auto site = [&](const char* prefix, std::int64_t rootTime, std::vector<std::pair<MethodDesc*, std::int64_t>> path,
                  std::vector<std::uint16_t> lines) {
    expected.writeByte(1);
    expected.writeString(prefix);
    CallStackTree* copy = pool.newNode();
    copy->time = rootTime;
    CallStackTree* at = copy;
    for (std::size_t i = 0; i < path.size(); ++i) {
      at = at->addChild(path[i].first, lines[i], &pool);
      at->time = path[i].second;
    }
    copy->writeView(expected, -10, nullptr, 0, 0, -1, nullptr, false, false, false);
    copy->deleteTree();
  };
  site("GET", 60, {{run, 60}, {get, 0}}, {1, 0});
  site("", 60, {{run, 60}, {get, 0}}, {1, 0});
  site("", 0, {{post, 10}}, {0});
  expected.writeByte(0);

  CharVectorDataWriter request(nullptr, nullptr);
  request.writeInt(0);  // methods
  request.writeInt(0);  // no special entries
  request.writeInt(0);  // no method ids
  request.writeInt(3);
  request.writeString("GET");
  request.writeString("");
  request.writeString("GET /index and more");  // longer than every name
  Reply in(request);
  ByteArrayDataReader reader = in.reader();
  CharVectorDataWriter w(nullptr, nullptr);
  cpu.writeExecutionSites(&w, &reader, nullptr);
  EXPECT_EQ(Reply(w).bytes, Reply(expected).bytes);
  EXPECT_EQ(folded->_cpuRoot, nullptr) << "the read-back trees go again";

  // No prefixes: byte 0 alone.
  CharVectorDataWriter none(nullptr, nullptr);
  for (int i = 0; i < 4; ++i) none.writeInt(0);
  Reply noneIn(none);
  ByteArrayDataReader noneReader = noneIn.reader();
  CharVectorDataWriter empty(nullptr, nullptr);
  cpu.writeExecutionSites(&empty, &noneReader, nullptr);
  EXPECT_EQ(Reply(empty).bytes, std::vector<char>{0});
}

// Command 74 without a session: the dumps, the clock, int 0 and the infos.
TEST(CpuProfilingSession, ThreadDataIsDumpsClockAndInfos) {
  test::ScratchDirectory dir("mv-cpu");
  CpuProfilingSession cpu(nullptr, dir.path().string());
  auto* t = new ThreadData();
  t->_threadInfo = new ThreadInfo(t, "worker", "main", "", 0);
  t->_threadDumps.push_back({5, THREAD_RUNNABLE, new std::vector<FrameRecord>()});
  cpu._threads = {t};
  gCpuPending.threadDumps.store(true);
  CharVectorDataWriter w(nullptr, nullptr);
  cpu.writeThreadData(&w, nullptr);
  EXPECT_FALSE(gCpuPending.threadDumps.load());
  Reply r(w);
  ByteArrayDataReader in = r.reader();
  EXPECT_EQ(in.readByte(), 1);
  EXPECT_EQ(in.readRawLong(), static_cast<std::int64_t>(rawId(t)));
  EXPECT_EQ(in.readByte(), 1);
  EXPECT_EQ(in.readLong(), 5);
  EXPECT_EQ(in.readInt(), THREAD_RUNNABLE);
  EXPECT_EQ(in.readByte(), 0);  // no frames
  EXPECT_EQ(in.readByte(), 0);  // no more dumps of the thread
  EXPECT_EQ(in.readByte(), 0);  // no more threads
  in.readLong();  // the clock
  EXPECT_EQ(in.readInt(), 0);
  EXPECT_EQ(in.readByte(), 1) << "the thread infos follow";
}

// Command 75: the tag of the monitor with the id, 0 for an unknown id.
TEST(CpuProfilingSession, MonitorObjectTagByMonitorId) {
  test::ScratchDirectory dir("mv-cpu");
  CpuProfilingSession cpu(nullptr, dir.path().string());
  MonitorRecord* first = cpu._monitors.recordFor(0x1111, nullptr, nullptr);
  MonitorRecord* second = cpu._monitors.recordFor(0x2222, nullptr, nullptr);
  ASSERT_NE(first->monitorId, second->monitorId);
  auto ask = [&cpu](std::uint32_t id) {
    CharVectorDataWriter request(nullptr, nullptr);
    request.writeInt(static_cast<std::int32_t>(id));
    Reply in(request);
    ByteArrayDataReader reader = in.reader();
    CharVectorDataWriter w(nullptr, nullptr);
    cpu.writeMonitorObjectTag(&w, &reader, nullptr);
    Reply r(w);
    ByteArrayDataReader out = r.reader();
    return out.readLong();
  };
  EXPECT_EQ(ask(second->monitorId), 0x2222);
  EXPECT_EQ(ask(first->monitorId), 0x1111);
  EXPECT_EQ(ask(second->monitorId + 1000), 0);
}

} // namespace
} // namespace mervolant
