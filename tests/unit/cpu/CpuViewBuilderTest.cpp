#include <algorithm>

#include <gtest/gtest.h>

#include "core/ProfilingSession.h"
#include "cpu/CSTMergeVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/CpuViewBuilder.h"
#include "cpu/CpuViewData.h"
#include "cpu/CpuViewSource.h"
#include "cpu/RawId.h"
#include "cpu/RecordsFixture.h"
#include "cpu/ThreadData.h"
#include "cpu/TreeTestSupport.h"
#include "cpu/TreeWalk.h"

namespace mervolant {
namespace {

// A CPU session stand-in: thread records with trees, one of them folded
// (its tree kept aside as the dead-threads file would keep it).
class FakeSource : public CpuViewSource {
 public:
  FakeSource() {
    session._cpuMode = 2;  // full instrumentation: no placeholders
    for (int i = 0; i < 3; ++i) records.push_back(new ThreadData());
  }
  ~FakeSource() {
    for (ThreadData* t : records) delete t;
    if (stored != nullptr) stored->deleteTree();
    if (spilledTree != nullptr) spilledTree->deleteTree();
  }

  // Moves the record's tree into the "file".
  void fold(ThreadData* t) {
    stored = t->_cpuRoot;
    t->_cpuRoot = nullptr;
    folded = t;
  }
  // Moves the record's tree into the "file" as a loaded snapshot does.
  void spill(ThreadData* t) {
    spilledTree = t->_cpuRoot;
    t->_cpuRoot = nullptr;
    spilled = t;
  }

  ProfilingSession* owningSession() override { return &session; }
  CallStackTreePool* pool() override { return &nodes; }
  CSTMergeVisitor& mergeVisitor() override { return merge; }
  const std::vector<ThreadData*>& threadRecords() override { return records; }
  bool isFolded(const ThreadData* t) override { return t == folded || t == spilled; }
  bool isDeadThread(const ThreadData* t) override { return t == folded; }
  void readBack(ThreadData* t) override {
    ++readBacks;
    CopyVisitor copy;
    copy.pool = &t->_pool;
    accept(t == spilled ? spilledTree : stored, copy);
    t->_cpuRoot = copy.rootCopy;
  }
  void dropReadBack(ThreadData* t) override {
    t->_cpuRoot->deleteTree();
    t->_cpuRoot = nullptr;
  }
  CallStackTree* emptyCallTree() override { return &empty; }
  void mergeThreadTree(ThreadData*, CallStackTree* tree, CallStackTree* target) override {
    merge.mergeInto(tree, target);
  }
  CallStackTree*& selectedNode() override { return selected; }
  bool hasCallSite(CallStackTree* tree, std::int32_t id) override {
    bool found = false;
    forEachPreOrder(tree, [&](CallStackTree* n) {
      const TimingStatistics* t = n->getTiming();
      found = found || (t != nullptr && t->callSiteId == id);
    });
    return found;
  }
  void removeMarks(CallStackTree* tree, AnnotationMap& map) override {
    forEachPreOrder(tree, [&](CallStackTree* n) { delete map.remove(AnnotationMap::keyOf(n)); });
  }
  CallStackTree* findOpenNodes(CallStackTree*, std::uint64_t) override { return nodes.newNode(); }
  void stampCallSites(CallStackTree* tree, const std::vector<std::int32_t>& marks) override {
    forEachPreOrder(tree, [&](CallStackTree* n) {
      const TimingStatistics* t = n->getTiming();
      if (t == nullptr) return;
      const auto mark = static_cast<std::int32_t>(t->mark.get());
      if (std::binary_search(marks.begin(), marks.end(), mark)) n->setCallSiteId(mark);
    });
  }
  void writeBack(ThreadData* t) override {
    ++writeBacks;
    stored->deleteTree();
    stored = t->_cpuRoot;
    t->_cpuRoot = nullptr;
  }

  ProfilingSession session;
  CallStackTreePool nodes;
  CSTMergeVisitor merge;
  std::vector<ThreadData*> records;
  ThreadData* folded = nullptr;
  CallStackTree* stored = nullptr;
  ThreadData* spilled = nullptr;
  CallStackTree* spilledTree = nullptr;
  CallStackTree empty;
  CallStackTree* selected = nullptr;
  int readBacks = 0;
  int writeBacks = 0;
};

struct Request {
  std::vector<std::uint64_t> threads;
  std::int32_t callSite = 0;
  std::int32_t mode = 1;
  std::int32_t level = 0;
  std::vector<std::uint64_t> removeIds;

  std::vector<char> bytes() const {
    CharVectorDataWriter w(nullptr, nullptr);
    w.writeInt(level);
    w.writeShort(static_cast<int>(threads.size()));
    for (std::uint64_t id : threads) w.writeId(id, 8);
    w.writeByte(0);   // no open nodes
    w.writeShort(0);  // no old selection
    w.writeInt(callSite);
    w.writeId(0, 8);  // no target method
    w.writeInt(mode);
    w.writeInt(0);  // selection: nothing
    w.writeInt(0);
    w.writeInt(0);  // removal: no paths
    w.writeInt(static_cast<int>(removeIds.size()));
    for (std::uint64_t id : removeIds) w.writeId(id, 8);
    return test::written(w);
  }
};

struct Fixture {
  test::Records records;
  MethodDesc* a = records.method(0, nullptr, "a");
  MethodDesc* b = records.method(0, nullptr, "b");
  MethodDesc* c = records.method(0, nullptr, "c");
  FakeSource source;
  CpuViewData view;
  ThreadData* t1 = source.records[0];
  ThreadData* t2 = source.records[1];
  ThreadData* t3 = source.records[2];

  // Thread i: root -> a (10 * (i+1)) -> b (i+1); thread 2 also calls c,
  // which carries call site 9.
  Fixture() {
    for (int i = 0; i < 3; ++i) {
      ThreadData* t = source.records[static_cast<std::size_t>(i)];
      CallStackTree* na = t->_cpuRoot->addChild(a, 0, &t->_pool);
      na->time = 10 * (i + 1);
      na->count = 1;
      CallStackTree* nb = na->addChild(b, 0, &t->_pool);
      nb->time = i + 1;
      nb->count = 1;
      t->_cpuRoot->time = na->time;
    }
    CallStackTree* nc = t2->_cpuRoot->addChild(c, 0, &t2->_pool);
    nc->time = 100;
    nc->count = 1;
    nc->setCallSiteId(9);
    t2->_cpuRoot->time.add(100);
    source.fold(t3);
  }
  ~Fixture() {
    // The view's trees come from the source's pool; free them before it goes.
    for (CallStackTree** tree : {&view.mergedTree, &view.levelTree, &view.openNodesTree, &view.deadThreadsTree}) {
      if (*tree != nullptr) (*tree)->recycle(&source.nodes);
      *tree = nullptr;
    }
  }

  int build(const Request& r, ThreadData** found = nullptr, bool* given = nullptr) {
    std::vector<char> bytes = r.bytes();
    ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
    return buildViewTree(source, reader, nullptr, view, false, given, found);
  }
  std::int64_t timeOf(const MethodDesc* m) const {
    const CallStackTree* n = view.viewTree->findChild(m, 0);
    return n != nullptr ? n->time.get() : -1;
  }
};

TEST(CpuViewBuilder, MergesAllThreadsAndCachesTheEndedOnes) {
  Fixture f;
  EXPECT_EQ(f.build({}), 0);
  EXPECT_EQ(f.view.viewTree, f.view.mergedTree);
  EXPECT_EQ(f.timeOf(f.a), 10 + 20 + 30);
  EXPECT_EQ(f.view.viewTree->findChild(f.a, 0)->findChild(f.b, 0)->time.get(), 1 + 2 + 3);
  EXPECT_EQ(f.timeOf(f.c), 100);
  EXPECT_EQ(f.source.readBacks, 1);

  // The same request again reads no ended thread back.
  f.build({});
  EXPECT_EQ(f.timeOf(f.a), 60);
  EXPECT_EQ(f.source.readBacks, 1);
  // A new mode does.
  Request allStates;
  allStates.mode = 4;
  f.build(allStates);
  EXPECT_EQ(f.source.readBacks, 2);
  EXPECT_EQ(f.view.threadStateMode, 4);

  // Selecting live threads only drops the ended one; ids of no record are ignored.
  Request some;
  some.mode = 4;
  some.threads = {rawId(f.t1), 0xdead0000};
  f.build(some);
  EXPECT_EQ(f.timeOf(f.a), 10);
  EXPECT_EQ(f.timeOf(f.c), -1);
  EXPECT_EQ(f.view.mergedDeadThreads.count(), 0);
}

TEST(CpuViewBuilder, ACallSiteSelectsItsThread) {
  Fixture f;
  f.source.session._threadResolvedCallSites = true;
  Request r;
  r.callSite = 9;
  ThreadData* found = nullptr;
  bool given = false;
  f.build(r, &found, &given);
  EXPECT_TRUE(given);
  EXPECT_EQ(found, f.t2);
  EXPECT_EQ(f.timeOf(f.a), 20);  // the empty list became {t2}
  r.threads = {rawId(f.t1)};
  f.build(r, &found, &given);
  EXPECT_EQ(f.timeOf(f.a), 30);  // the list plus t2
  r.callSite = 5;
  f.build(r, &found, &given);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(f.timeOf(f.a), 10);
}

TEST(CpuViewBuilder, RemovesRequestedNodesFromTheView) {
  Fixture f;
  Request r;
  r.removeIds = {rawId(f.c)};
  f.build(r);
  EXPECT_EQ(f.timeOf(f.c), -1);
  EXPECT_EQ(f.view.viewTree->time.get(), 60);
  // Mode 2: counts go too.
  r.mode = 2;
  r.removeIds = {rawId(f.b)};
  f.build(r);
  EXPECT_EQ(f.view.viewTree->findChild(f.a, 0)->getFirstChild(), nullptr);
}

std::vector<char> markList(std::int32_t count, const std::vector<std::int32_t>& marks) {
  CharVectorDataWriter w(nullptr, nullptr);
  w.writeInt(count);
  for (std::int32_t m : marks) w.writeInt(m);
  return test::written(w);
}

TEST(CpuViewBuilder, SnapshotMergeStampsCallSitesAndWritesEndedThreadsBack) {
  Fixture f;
  f.t1->_cpuRoot->getFirstChild()->setMark(5);
  f.source.stored->getFirstChild()->getFirstChild()->setMark(6);  // b of the ended thread
  f.t3->_deadFileOffset = 0;
  f.view.threadStateMode = 1;
  std::vector<char> bytes = markList(2, {6, 5});
  ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
  mergeAllThreads(f.source, reader, f.view);
  ASSERT_EQ(f.view.viewTree, f.view.mergedTree);
  EXPECT_EQ(f.timeOf(f.a), 60);
  EXPECT_EQ(f.timeOf(f.c), 100);
  EXPECT_EQ(f.t1->_cpuRoot->getFirstChild()->getTiming()->callSiteId.get(), 5);
  // The ended thread was read back, stamped and written back.
  EXPECT_EQ(f.source.readBacks, 1);
  EXPECT_EQ(f.source.writeBacks, 1);
  EXPECT_EQ(f.t3->_cpuRoot, nullptr);
  EXPECT_EQ(f.source.stored->getFirstChild()->getFirstChild()->getTiming()->callSiteId.get(), 6);

  for (std::int32_t count : {0, -3, 0x7FFFFFFF}) {
    CpuViewData untouched;
    std::vector<char> none = markList(count, {});
    ByteArrayDataReader noneReader(none.data(), static_cast<int>(none.size()));
    mergeAllThreads(f.source, noneReader, untouched);
    EXPECT_EQ(untouched.mergedTree, nullptr) << count;
    EXPECT_EQ(noneReader.isFailed(), count == 0x7FFFFFFF) << count;
  }
}

TEST(CpuViewBuilder, APendingResetContributesTheEmptyTreeToEveryView) {
  for (bool payloadView : {false, true}) {
    Fixture f;
    f.t2->_resetPending = true;
    std::vector<char> bytes = Request{}.bytes();
    ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
    buildViewTree(f.source, reader, nullptr, f.view, payloadView, nullptr, nullptr);
    EXPECT_EQ(f.timeOf(f.a), 10 + 30) << payloadView;
    EXPECT_EQ(f.timeOf(f.c), -1) << payloadView;
  }
}

// The ended threads' tree is merged with the view's mode once: their
// waiting, blocked and net-I/O times reach the view in those modes.
TEST(CpuViewBuilder, EndedThreadsKeepTheirStateTimesInEveryMode) {
  struct Case {
    std::int32_t mode;
    std::int64_t a, b;
  };
  for (const Case& c : {Case{1, 60, 6}, Case{2, 500, 0}, Case{3, 77, 7}, Case{4, 60 + 586, 6 + 7},
                        Case{5, 9, 0}}) {
    Fixture f;
    // The live threads only run; the folded thread's a has 500 waiting, 70
    // blocked and 9 net-I/O time, its b 7 blocked.
    CallStackTree* na = f.source.stored->findChild(f.a, 0);
    na->addWaitingTime(500, 1);
    na->addBlockedTime(70, 1);
    na->addNetIoTime(9, 1);
    na->findChild(f.b, 0)->addBlockedTime(7, 1);
    Request r;
    r.mode = c.mode;
    f.build(r);
    EXPECT_EQ(f.timeOf(f.a), c.a) << c.mode;
    const CallStackTree* a = f.view.viewTree->findChild(f.a, 0);
    const CallStackTree* b = a != nullptr ? a->findChild(f.b, 0) : nullptr;
    EXPECT_EQ(b != nullptr ? b->time.get() : 0, c.b) << c.mode;
    // The same request again reads no ended thread back and gives the same.
    const int readBacks = f.source.readBacks;
    f.build(r);
    EXPECT_EQ(f.source.readBacks, readBacks) << c.mode;
    EXPECT_EQ(f.timeOf(f.a), c.a) << c.mode;
  }
}

// Threads of a loaded snapshot whose trees were moved to the file are read
// back and merged like live ones: their state times count in every mode,
// and no dead-threads tree is cached for them.
TEST(CpuViewBuilder, SpilledThreadsAreReadBackAndMergedLikeLiveOnes) {
  Fixture f;
  f.t1->_cpuRoot->findChild(f.a, 0)->addWaitingTime(400, 1);
  f.source.spill(f.t1);
  Request r;
  r.mode = 2;
  f.build(r);
  EXPECT_EQ(f.timeOf(f.a), 400);
  EXPECT_EQ(f.view.mergedDeadThreads.count(), 1);  // the folded thread only
  EXPECT_EQ(f.t1->_cpuRoot, nullptr) << "the read-back copy is freed";
  r.mode = 1;
  const int readBacks = f.source.readBacks;
  f.build(r);
  EXPECT_EQ(f.timeOf(f.a), 60);
  EXPECT_EQ(f.source.readBacks, readBacks + 2) << "the spilled and, for the new mode, the folded thread";
}

} // namespace
} // namespace mervolant
