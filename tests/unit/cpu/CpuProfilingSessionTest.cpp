#include "cpu/CpuProfilingSession.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/SessionSettings.h"
#include "cpu/CallStackTree.h"
#include "cpu/RawId.h"
#include "cpu/ThreadData.h"
#include "cpu/TreeTestSupport.h"
#include "platform/Files.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"
#include "support/ScratchDirectory.h"

namespace mervolant {
namespace {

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

} // namespace
} // namespace mervolant
