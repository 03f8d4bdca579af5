#include "cpu/LiveCpuViewSource.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/ProfilingSession.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/CpuViewBuilder.h"
#include "cpu/RawId.h"
#include "cpu/ThreadData.h"
#include "cpu/TreeTestSupport.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"
#include "support/ScratchDirectory.h"

namespace mervolant {
namespace {

using test::describe;
using test::fakeMethod;

TEST(LiveCpuViewSource, FoldedRecordIsReadBackFromTheFileAndFreedAfterUse) {
  test::ScratchDirectory dir("mv-view");
  CpuProfilingSession cpu(nullptr, dir.path().string());
  auto* folded = new ThreadData();
  folded->_cpuRoot->addChild(fakeMethod(1), 3, &folded->_pool)->time = 70;
  auto* inMemory = new ThreadData();
  cpu._threads = {folded, inMemory};
  const std::string tree = describe(folded->_cpuRoot);
  folded->_deadFileOffset = cpu._deadThreads.append(folded);
  ASSERT_EQ(folded->_deadFileOffset, 0);
  folded->_cpuRoot->deleteTree();
  folded->_cpuRoot = nullptr;
  delete folded->_probeEventRoot;
  folded->_probeEventRoot = nullptr;

  LiveCpuViewSource& source = cpu._viewSource;
  EXPECT_EQ(source.threadRecords(), (std::vector<ThreadData*>{folded, inMemory}));
  EXPECT_TRUE(source.isFolded(folded));
  EXPECT_FALSE(source.isFolded(inMemory));
  source.readBack(folded);
  ASSERT_NE(folded->_cpuRoot, nullptr);
  EXPECT_EQ(describe(folded->_cpuRoot), tree);
  EXPECT_FALSE(source.isFolded(folded));
  source.writeBack(folded);  // the file still has it: the copy goes
  EXPECT_EQ(folded->_cpuRoot, nullptr);
  EXPECT_TRUE(source.isFolded(folded));
  source.readBack(folded);
  EXPECT_EQ(describe(folded->_cpuRoot), tree) << "read back twice";
  source.dropReadBack(folded);
  // A record that was never folded keeps its trees.
  source.dropReadBack(inMemory);
  EXPECT_NE(inMemory->_cpuRoot, nullptr);
}

// The snapshot merge stamps call sites on trees read back from the file and
// writes them back: the stamps stay, and the record after it in the file is
// still whole (stamping adds timing records, so in place it would overrun).
TEST(LiveCpuViewSource, StampedTreesWrittenBackKeepTheirStampsAndTheirNeighbours) {
  test::ScratchDirectory dir("mv-writeback");
  ProfilingSession session;
  CpuProfilingSession cpu(&session, dir.path().string());
  ClassData owner{"app.Stamped", 0};
  std::vector<std::unique_ptr<MethodDesc>> methods;
  for (int i = 0; i < 20; ++i) methods.push_back(std::make_unique<MethodDesc>(&owner, "m", 1));
  auto* first = new ThreadData();
  auto* second = new ThreadData();
  for (ThreadData* t : {first, second}) {
    for (int i = 0; i < 20; ++i) {
      CallStackTree* n =
          t->_cpuRoot->addChild(methods[static_cast<std::size_t>(i)].get(), static_cast<std::uint16_t>(i), &t->_pool);
      n->time = 10 + i;
      if (t == first) n->setMark(static_cast<std::uint32_t>(100 + i));
    }
  }
  cpu._threads = {first, second};
  const std::string secondTree = describe(second->_cpuRoot);
  for (ThreadData* t : {first, second}) {
    t->_deadFileOffset = cpu._deadThreads.append(t);
    ASSERT_GE(t->_deadFileOffset, 0);
    cpu._viewSource.dropReadBack(t);
  }
  // Command 91 with every mark of the first thread.
  CharVectorDataWriter request(nullptr, nullptr);
  request.writeInt(20);
  for (int i = 0; i < 20; ++i) request.writeInt(100 + i);
  std::vector<char> bytes = test::written(request);
  ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
  mergeAllThreads(cpu._viewSource, reader, cpu._callTreeViewData);
  EXPECT_EQ(first->_cpuRoot, nullptr) << "written back and freed";

  cpu._viewSource.readBack(first);
  int stamped = 0;
  for (CallStackTree* n = first->_cpuRoot->getFirstChild(); n != nullptr; n = n->getNextSibling()) {
    const TimingStatistics* t = n->getTiming();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->callSiteId.get(), static_cast<std::int32_t>(t->mark.get()));
    ++stamped;
  }
  EXPECT_EQ(stamped, 20);
  cpu._viewSource.readBack(second);
  EXPECT_EQ(describe(second->_cpuRoot), secondTree);
  cpu._viewSource.dropReadBack(first);
  cpu._viewSource.dropReadBack(second);
}

TEST(LiveCpuViewSource, OpenNodesAreThePathsToTheMethodNotBelowIt) {
  CpuProfilingSession cpu(nullptr, "");
  CallStackTreePool& pool = cpu._pool;
  CallStackTree* root = pool.newNode();
  MethodDesc* a = fakeMethod(1);
  CallStackTree* first = root->addChild(a, 1, &pool);
  first->addChild(fakeMethod(2), 0, &pool)->addChild(a, 2, &pool);  // below a: not a path end
  root->addChild(fakeMethod(3), 0, &pool)->addChild(a, 4, &pool)->addChild(fakeMethod(5), 0, &pool);
  root->addChild(fakeMethod(6), 0, &pool);

  CallStackTree* open = cpu._viewSource.findOpenNodes(root, rawId(a));
  CallStackTree* expected = pool.newNode();
  expected->addChild(fakeMethod(3), 0, &pool)->addChild(a, 4, &pool);
  expected->addChild(a, 1, &pool);
  EXPECT_EQ(describe(open, 34), describe(expected, 34));
  open->deleteTree();
  expected->deleteTree();
  root->deleteTree();
}

// A call-tree view through commands 41 and 9 in sampling mode over the
// session's own records.
class CallTreeCommands : public ::testing::Test {
 protected:
  CallTreeCommands() : classes(&session), cpu(&session, "") {
    session._classSession = &classes;
    run = new MethodDesc(&owner, "run", 3);  // owned by the class part
    work = new MethodDesc(&owner, "work", 4);
    hot = new MethodDesc(&owner, "hot", 3);
    for (MethodDesc* m : {run, work, hot}) classes.addMethod(m);
    cpu._cpuMode = CPU_MODE_SAMPLING;
    cpu._noCpuData = false;
    auto* t = new ThreadData();
    CallStackTree* r = t->_cpuRoot->addChild(run, 0, &t->_pool);
    CallStackTree* w = r->addChild(work, 7, &t->_pool);
    w->addChild(hot, 9, &t->_pool)->addTime(900, true);
    w->addTime(100, true);
    cpu._threads.push_back(t);
    CharVectorDataWriter sent(nullptr, nullptr);  // the descriptors go out once
    classes.writeNewDescriptors(&sent);
  }

  static void writeEmptyRequest(CharVectorDataWriter& request) {
    request.writeInt(0);    // aggregation
    request.writeShort(0);  // all threads
    request.writeByte(0);   // no open nodes
    request.writeShort(0);  // no old selection
    request.writeInt(0);    // no call site
    writeRawId(request, 0);
    request.writeInt(MODE_RUNNABLE);
    for (int i = 0; i < 4; ++i) request.writeInt(0);  // empty selection and removal
    request.writeShort(0);                            // path: the root
  }
  // Command 41 from the root with an empty request in runnable mode.
  std::vector<char> callTree(std::int32_t depth) {
    CharVectorDataWriter request(nullptr, nullptr);
    writeEmptyRequest(request);
    request.writeInt(depth);
    return run41(request);
  }
  // Command 42 over the whole view: the hot spots as their backtraces.
  std::vector<char> hotspots(std::int32_t maxCount, bool noCompare = true) {
    CharVectorDataWriter request(nullptr, nullptr);
    writeEmptyRequest(request);
    request.writeByte(0);  // self time
    request.writeByte(0);
    request.writeInt(maxCount);
    request.writeByte(noCompare ? 1 : 0);
    request.writeInt(0);
    request.writeByte(0);  // empty filter list
    request.writeInt(0);
    request.flush();
    std::vector<char> bytes = request.getBytes();
    ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
    CharVectorDataWriter reply(nullptr, nullptr);
    cpu.writeHotspotList(&reply, &reader, nullptr);
    EXPECT_FALSE(reader.isFailed());
    reply.flush();
    return reply.getBytes();
  }
  std::vector<char> backtrace(std::uint16_t levels, MethodDesc* method) {
    CharVectorDataWriter request(nullptr, nullptr);
    request.writeInt(-1);
    request.writeInt(0);
    request.writeShort(levels);
    if (levels > 0) {
      writeRawId(request, rawId(method));
      request.writeShort(0);
    }
    request.flush();
    std::vector<char> bytes = request.getBytes();
    ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
    CharVectorDataWriter reply(nullptr, nullptr);
    cpu.writeHotspotBacktrace(&reply, &reader);
    reply.flush();
    return reply.getBytes();
  }
  std::vector<char> run41(CharVectorDataWriter& request) {
    request.flush();
    std::vector<char> bytes = request.getBytes();
    ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
    CharVectorDataWriter reply(nullptr, nullptr);
    cpu.writeCallTreeToNode(&reply, &reader, nullptr);
    EXPECT_FALSE(reader.isFailed());
    reply.flush();
    return reply.getBytes();
  }
  std::vector<char> subTree(const std::vector<std::pair<MethodDesc*, std::uint16_t>>& path) {
    CharVectorDataWriter request(nullptr, nullptr);
    request.writeInt(-1);
    request.writeInt(0);
    request.writeShort(static_cast<int>(path.size()));
    for (const auto& level : path) {
      writeRawId(request, rawId(level.first));
      request.writeShort(level.second);
    }
    request.writeInt(0x5a5a5a5a);  // must stay unread
    request.flush();
    std::vector<char> bytes = request.getBytes();
    ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
    CharVectorDataWriter reply(nullptr, nullptr);
    cpu.writeSubTree(&reply, &reader);
    EXPECT_EQ(reader.readInt(), 0x5a5a5a5a) << "the path is read whole";
    reply.flush();
    return reply.getBytes();
  }

  ProfilingSession session;
  ClassData owner{"app.Work", 0};
  ClassProfilingSession classes;
  CpuProfilingSession cpu;
  MethodDesc* run = nullptr;
  MethodDesc* work = nullptr;
  MethodDesc* hot = nullptr;
};

std::vector<char> bytesOf(std::initializer_list<int> values) {
  std::vector<char> out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST_F(CallTreeCommands, SubTreeWithoutStoredViewOrAtAMissingPathIsTwoZeroBytesAndTheMode) {
  EXPECT_EQ(subTree({{run, 0}}), bytesOf({0, 0, 0, 0, 0, 0}));
  callTree(10001);
  EXPECT_EQ(subTree({{run, 0}, {work, 8}}), bytesOf({0, 0, 0, 0, 0, MODE_RUNNABLE}));
}

TEST_F(CallTreeCommands, SubTreeOfTheStoredViewIsTheNodeAtThePath) {
  std::vector<char> tree = callTree(10001);
  // The view write of the merged root, sampling: no payload map entries.
  CharVectorDataWriter expected(nullptr, nullptr);
  CpuViewData& view = cpu._callTreeViewData;
  ASSERT_NE(cpu._storedCallTreeView, nullptr);
  EXPECT_EQ(cpu._storedCallTreeView, view.viewTree);
  CallStackTree* node = cpu._storedCallTreeView->findChild(run, 0)->findChild(work, 7);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->time.get(), 1000);
  AnnotationMap none{0.75f};
  node->writeView(expected, 0, nullptr, 0, 0, -1, &none, false, false, false);
  expected.writeByte(0);
  expected.writeInt(MODE_RUNNABLE);
  expected.flush();
  EXPECT_EQ(subTree({{run, 0}, {work, 7}}), expected.getBytes());
  // The reply of 41 ends with the mode and two empty descriptor lists.
  ASSERT_GE(tree.size(), 6u);
  EXPECT_EQ(std::vector<char>(tree.end() - 6, tree.end()), bytesOf({0, 0, 0, MODE_RUNNABLE, 0, 0}));
}

TEST_F(CallTreeCommands, CallTreeBeforeCpuRecordingIsTheFixedEmptyReply) {
  cpu._noCpuData = true;
  std::vector<char> reply = callTree(5);
  std::vector<char> expected = bytesOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  for (int i = 0; i < 8; ++i) expected.push_back(0);  // raw id 0
  for (int b : {0, 0, 0, 4, 0, 0}) expected.push_back(static_cast<char>(b));
  EXPECT_EQ(reply, expected);
}

TEST_F(CallTreeCommands, HotSpotsByTimeUpToTheCountAndTheirBacktraces) {
  // One hot spot (the greatest self time): the list holds hot's backtrace
  // only, then the closing record; a count of 0 lists every method.
  std::vector<char> top = hotspots(1);
  std::vector<char> all = hotspots(0);
  EXPECT_EQ(hotspots(1), top) << "a list again from the spare records";
  EXPECT_GT(all.size(), top.size());
  Hotspot* h = cpu._hotspots.get(HotspotMap::keyOf(hot));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->time, 900);
  CharVectorDataWriter expected(nullptr, nullptr);
  expected.writeByte(1);
  h->writeBacktrace(expected, nullptr, 0, true);
  expected.writeByte(0);
  writeRawId(expected, 0);
  expected.writeShort(0);
  expected.writeLong(0);
  expected.writeInt(0);
  expected.writeByte(0);  // no allocation recording with CPU
  expected.writeInt(0);
  expected.writeLong(1000);  // the self times of the tree
  expected.writeByte(0);
  expected.writeByte(0);
  expected.flush();
  EXPECT_EQ(top, expected.getBytes());

  // Command 10: an empty path writes nothing; a hot spot of no list byte 0;
  // the hot spot's own level the whole backtrace.
  EXPECT_TRUE(backtrace(0, hot).empty());
  EXPECT_EQ(backtrace(1, fakeMethod(9)), bytesOf({0}));
  CharVectorDataWriter view(nullptr, nullptr);
  h->backtraceRoot->writeView(view, 0, nullptr, 0, 0, -1, nullptr, false, false, false);
  view.flush();
  EXPECT_EQ(backtrace(1, hot), view.getBytes());

  // A rebuild of the view (command 41) takes the trees of hot spots whose
  // backtraces were not built yet: they answer byte 0, the built one stays.
  hotspots(0, false);  // nothing to compare with: no backtrace is built
  ASSERT_EQ(cpu._hotspots.get(HotspotMap::keyOf(work))->backtraceRoot, nullptr);
  callTree(10001);
  EXPECT_EQ(backtrace(1, work), bytesOf({0}));
  hotspots(0, false);
  backtrace(1, hot);
  callTree(10001);
  EXPECT_EQ(backtrace(1, hot), view.getBytes());
}

// Command 50 from the node at `path` with an empty request in runnable mode.
std::vector<char> callTree50(CpuProfilingSession& cpu, const std::vector<std::pair<MethodDesc*, std::uint16_t>>& path,
                             bool untimedChildren) {
  CharVectorDataWriter request(nullptr, nullptr);
  request.writeInt(0);
  request.writeShort(0);
  request.writeByte(0);
  request.writeShort(0);
  request.writeInt(0);
  writeRawId(request, 0);
  request.writeInt(MODE_RUNNABLE);
  for (int i = 0; i < 4; ++i) request.writeInt(0);
  request.writeShort(static_cast<int>(path.size()));
  for (const auto& level : path) {
    writeRawId(request, rawId(level.first));
    request.writeShort(level.second);
  }
  request.writeByte(untimedChildren ? 1 : 0);
  request.writeByte(0);  // no payload class filter
  request.writeInt(0x5a5a5a5a);  // must stay unread
  request.flush();
  std::vector<char> bytes = request.getBytes();
  ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
  CharVectorDataWriter reply(nullptr, nullptr);
  cpu.writeCallTree(&reply, &reader, nullptr);
  EXPECT_EQ(reader.readInt(), 0x5a5a5a5a) << "the request is read whole";
  reply.flush();
  return reply.getBytes();
}

TEST_F(CallTreeCommands, CallTreeOfATransientViewLeavesTheStoredViewAndReturnsItsTrees) {
  // A child with a count but no time shows only with untimed children.
  auto* quiet = new MethodDesc(&owner, "quiet", 5);
  classes.addMethod(quiet);
  cpu._threads[0]->_cpuRoot->findChild(run, 0)->findChild(work, 7)->addChild(quiet, 2, &cpu._threads[0]->_pool)->count = 1;
  callTree(10001);
  CallStackTree* stored = cpu._storedCallTreeView;
  ASSERT_NE(stored, nullptr);
  cpu._viewSource.selectedNode() = stored->getFirstChild();
  const std::int32_t pooled = cpu._pool.count;

  std::vector<char> timed = callTree50(cpu, {{run, 0}, {work, 7}}, false);
  std::vector<char> untimed = callTree50(cpu, {{run, 0}, {work, 7}}, true);
  // Every node of the transient view went back to the pool once: two more
  // builds of the same view leave the pool as large as after the first.
  const std::int32_t afterFirst = cpu._pool.count;
  EXPECT_GT(afterFirst, pooled);
  callTree50(cpu, {}, false);
  EXPECT_EQ(cpu._pool.count, afterFirst);
  EXPECT_EQ(cpu._storedCallTreeView, stored);
  EXPECT_EQ(cpu._viewSource.selectedNode(), nullptr) << "it pointed into the transient trees";

  const CallStackTree* node = stored->findChild(run, 0)->findChild(work, 7);
  AnnotationMap none{0.75f};
  for (bool withUntimed : {false, true}) {
    CharVectorDataWriter expected(nullptr, nullptr);
    node->writeView(expected, withUntimed ? -1 : 0, nullptr, 0, 0, -1, &none, false, false, false);
    expected.writeByte(0);  // sampling: no probe descriptors
    expected.writeByte(0);  // no allocation recording with CPU
    expected.writeByte(0);
    expected.writeByte(0);
    expected.flush();
    EXPECT_EQ(withUntimed ? untimed : timed, expected.getBytes());
  }
  EXPECT_GT(untimed.size(), timed.size());
}

TEST_F(CallTreeCommands, ScriptMethodsWithDataAreReportedOnce) {
  ClassData script("script.js", CLASS_KIND_SPLIT_SCRIPT);
  auto* js = new MethodDesc(&script, "main.js", 7);
  auto* idle = new MethodDesc(&script, "idle.js", 7);
  classes.addMethod(js);
  classes.addMethod(idle);
  ThreadData* t = cpu._threads[0];
  t->_cpuRoot->addChild(js, 0, &t->_pool)->addChild(work, 3, &t->_pool)->addTime(50, true);
  t->_cpuRoot->addChild(idle, 0, &t->_pool)->addChild(hot, 3, &t->_pool);
  CharVectorDataWriter sent(nullptr, nullptr);
  classes.writeNewDescriptors(&sent);
  cpu._scriptMethodsReset = true;
  auto report = [&] {
    CharVectorDataWriter reply(nullptr, nullptr);
    cpu.writeJavaScriptNodes(&reply, nullptr);
    reply.flush();
    return reply.getBytes();
  };
  CharVectorDataWriter expected(nullptr, nullptr);
  expected.writeByte(1);
  expected.writeInt(1);
  writeRawId(expected, rawId(js));
  expected.writeByte(0);
  expected.writeByte(0);
  expected.flush();
  EXPECT_EQ(report(), expected.getBytes());
  EXPECT_EQ(report(), bytesOf({0, 0, 0, 0, 0, 0, 0})) << "no reset, nothing new";
}

} // namespace
} // namespace mervolant
