/*
 * Checks the call stack tree and what hangs on it: child lists, pooling, timing records, the copy
 * and clear visitors, call-site marks and ownership by the view data. Trees are built from fake
 * methods and end in a pool through recycle, or are freed by deleteTree or by their owner. The
 * leak tests open an AllocationScope outside an inner block, so that pools and views are destroyed
 * before the balance is read.
 */
#include <gtest/gtest.h>

#include "core/ProfilingSession.h"
#include "cpu/CSTVisitor.h"
#include "cpu/CpuViewData.h"
#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/TreeTestSupport.h"

namespace mervolant {
namespace {

using test::describe;
using test::fakeMethod;

TEST(CallStackTree, ChildrenArePushedAtTheFrontAndTheFirstEqualKeyIsFound) {
  CallStackTreePool pool;
  CallStackTree root;
  CallStackTree* a1 = root.addChild(fakeMethod(1), 5, &pool);
  CallStackTree* b = root.addChild(fakeMethod(2), 5, &pool);
  CallStackTree* a2 = root.addChild(fakeMethod(1), 5, &pool);
  EXPECT_NE(a1, a2);  // addChild never searches
  EXPECT_EQ(root.getFirstChild(), a2);
  EXPECT_EQ(a2->getNextSibling(), b);
  EXPECT_EQ(b->getNextSibling(), a1);
  EXPECT_EQ(root.findChild(fakeMethod(1), 5), a2);
  EXPECT_EQ(root.findChild(fakeMethod(1), 6), nullptr);
  EXPECT_EQ(root.findOrAddChild(fakeMethod(2), 5, &pool), b);
  EXPECT_EQ(a1->parent, &root);
  // root is on the stack and must not be recycled or deleted itself, so freeing starts at its
  // first child.
  root.getFirstChild()->deleteSiblings();
}

TEST(CallStackTree, RecycledNodesComeBackCleared) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* c = root->addChild(fakeMethod(3), 7, &pool);
  c->addChild(fakeMethod(4), 1, &pool);
  c->time = 99;
  c->count = 3;
  // Gives the node a timing record, so the getTiming check below also proves that recycling
  // detaches it.
  c->addBlockedTime(5, 1);
  root->recycle(&pool);
  EXPECT_EQ(pool.count, 3);
  for (int i = 0; i < 3; ++i) {
    CallStackTree* n = pool.newNode();
    EXPECT_EQ(n->method, nullptr);
    EXPECT_EQ(n->parent, nullptr);
    EXPECT_EQ(n->getFirstChild(), nullptr);
    EXPECT_EQ(n->getNextSibling(), nullptr);
    EXPECT_EQ(n->getTiming(), nullptr);
    EXPECT_EQ(n->time.get(), 0);
    EXPECT_EQ(n->count.get(), 0u);
    EXPECT_EQ(n->line, 0);
    // A node taken from the pool belongs to the caller. Deleting it instead of recycling it lets
    // the pool's count run down to 0.
    delete n;
  }
  EXPECT_EQ(pool.count, 0);
}

TEST(CallStackTree, RecycleOrderIsChildrenFirstInListOrder) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* b = root->addChild(fakeMethod(2), 0, &pool);
  CallStackTree* a = root->addChild(fakeMethod(1), 0, &pool);  // list: a, b
  CallStackTree* a1 = a->addChild(fakeMethod(3), 0, &pool);
  root->recycle(&pool);
  // Pushed in the order a1, a, b, root: the head is the last pushed.
  std::vector<CallStackTree*> order;
  // The pool chains its free nodes through nextSibling, the same field that links children.
  // Recycling must therefore read a node's next sibling before it pushes the node.
  for (CallStackTree* n = pool.head; n != nullptr; n = n->nextSibling.load()) order.push_back(n);
  EXPECT_EQ(order, (std::vector<CallStackTree*>{root, b, a, a1}));
}

TEST(CallStackTree, EveryNodeAndTimingRecordIsReturnedOrFreed) {
  test::AllocationScope scope;
  {
    CallStackTreePool pool;
    CallStackTree* root = pool.newNode();
    test::growRandomTree(root, 500, 20, 7, &pool);
    int nodes = test::countNodes(root);
    CallStackTree* copyRoot;
    {
      CopyVisitor copy;
      // The pool is still empty here, so the copy gets newly allocated nodes, and the count after
      // recycling covers the original tree alone.
      copy.pool = &pool;
      accept(root, copy);
      copyRoot = copy.rootCopy;
    }
    // Copying into a node that already has a record reuses it.
    copyRoot->getFirstChild()->copyValues(root->getFirstChild());
    root->resetValues(false);
    root->recycle(&pool);
    EXPECT_EQ(pool.count, nodes);
    // Frees the copy's nodes without passing them to the pool, whose count stays at nodes.
    copyRoot->deleteTree();
    // Later trees reuse the pooled nodes.
    CallStackTree* again = pool.newNode();
    test::growRandomTree(again, 100, 5, 8, &pool);
    // 101 nodes left the pool: the new root and the 100 grown below it.
    EXPECT_EQ(pool.count, nodes - 101);
    again->recycle(&pool);
  }
  EXPECT_EQ(scope.net(), 0);
}

TEST(CallStackTree, ThreadStateTimesCreateAZeroedRecordAndTimesReachAncestorsOnRequest) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* a = root->addChild(fakeMethod(1), 0, &pool);
  CallStackTree* b = a->addChild(fakeMethod(2), 0, &pool);
  b->addWaitingTime(10, 1);
  ASSERT_NE(b->getTiming(), nullptr);
  // The record has to start zeroed, because the add methods only add to what is there.
  EXPECT_EQ(b->getTiming()->blockedTime.get(), 0);
  EXPECT_EQ(b->getTiming()->netIoCount.get(), 0u);
  EXPECT_EQ(a->getTiming(), nullptr);
  b->addTime(7, true);
  b->addTime(1, false);
  b->addCount(2, true);
  EXPECT_EQ(b->time.get(), 8);
  // Only the call with true climbs: b gets 7 + 1 = 8, while a and root get 7.
  EXPECT_EQ(a->time.get(), 7);
  EXPECT_EQ(root->time.get(), 7);
  EXPECT_EQ(root->count.get(), 2u);
  b->addFlags(1);
  b->addFlags(4);
  EXPECT_EQ(b->getTiming()->flags.get(), 5u);
  root->recycle(&pool);
}

// resetValues frees records that carry no annotation; the clear visitor never
// frees. Each row: mark, call-site id, clear flag -> kept record, id after.
TEST(CallStackTree, ResetValuesAgainstTheClearVisitor) {
  // resetKeeps and resetId describe the tree given to resetValues, visitorMark and visitorId the
  // one given to the clear visitor. There is no reset mark, since resetValues leaves the mark as
  // it was.
  struct Row {
    std::uint32_t mark;
    std::int32_t callSite;
    bool clear;
    bool resetKeeps;
    std::int32_t resetId;
    std::uint32_t visitorMark;
    std::int32_t visitorId;
  };
  // A non-zero mark or call-site id is enough to keep the record. Without clear an id ends up
  // negative and stays so: 7 and -7 both give -7. With clear, {3, 5} becomes mark 3 and id 0 under
  // resetValues, but 0 and 0 under the visitor.
  const Row rows[] = {
      {0, 0, false, false, 0, 0, 0},  {0, 0, true, false, 0, 0, 0},   {3, 0, false, true, 0, 3, 0},
      {3, 7, false, true, -7, 3, -7}, {0, 7, false, true, -7, 0, -7}, {0, -7, false, true, -7, 0, -7},
      {0, 7, true, true, 0, 0, 0},    {0, -7, true, true, 0, 0, 0},   {3, 5, true, true, 0, 0, 0},
  };
  for (const Row& r : rows) {
    CallStackTreePool pool;
    CallStackTree* trees[2];
    // A reference to the array slot, so that both trees are stored and start out identical.
    for (CallStackTree*& root : trees) {
      root = pool.newNode();
      CallStackTree* c = root->addChild(fakeMethod(1), 0, &pool)->addChild(fakeMethod(2), 0, &pool);
      c->time = 5;
      c->count = 2;
      c->addBlockedTime(4, 1);
      c->addWaitingTime(4, 1);
      c->addNetIoTime(4, 1);
      c->addFlags(2);
      c->setMark(r.mark);
      c->setCallSiteId(r.callSite);
    }
    trees[0]->resetValues(r.clear);
    CSTClearVisitor clearVisitor(r.clear);
    accept(trees[1], clearVisitor);
    for (int i = 0; i < 2; ++i) {
      const CallStackTree* c = trees[i]->getFirstChild()->getFirstChild();
      SCOPED_TRACE(testing::Message() << "mark " << r.mark << " id " << r.callSite << " clear " << r.clear
                                      << (i == 0 ? " reset" : " visitor"));
      EXPECT_EQ(c->time.get(), 0);
      EXPECT_EQ(c->count.get(), 0u);
      const TimingStatistics* t = c->getTiming();
      // Only resetValues can free the record, and the checks after this one would dereference
      // null.
      if (i == 0 && !r.resetKeeps) {
        EXPECT_EQ(t, nullptr);
        continue;
      }
      ASSERT_NE(t, nullptr);
      EXPECT_FALSE(t->hasValues());
      EXPECT_EQ(t->flags.get(), 0u);
      EXPECT_EQ(t->mark.get(), i == 0 ? r.mark : r.visitorMark);
      EXPECT_EQ(t->callSiteId.get(), i == 0 ? r.resetId : r.visitorId);
    }
    trees[0]->recycle(&pool);
    trees[1]->recycle(&pool);
  }
}

// A session that counts how often its thread lock is taken.
class CountingSession : public ProfilingSession {
 public:
  // Both overrides only note the mask and lock nothing, so this session suits a single thread.
  void lock(LockMask mask, JNIEnv*) override { locked.push_back(mask); }
  void unlock(LockMask mask, JNIEnv*) override { unlocked.push_back(mask); }
  std::vector<LockMask> locked, unlocked;
};

TEST(CallStackTree, CallSiteMarksAreAssignedOnceUnderTheThreadLock) {
  CountingSession session;
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* a = root->addChild(fakeMethod(1), 0, &pool);
  CallStackTree* b = root->addChild(fakeMethod(2), 0, &pool);
  EXPECT_EQ(assignCallSiteMark(nullptr, nullptr, &session), 0u);
  std::uint32_t ma = assignCallSiteMark(nullptr, a, &session);
  std::uint32_t mb = assignCallSiteMark(nullptr, b, &session);
  // Only the order of marks is checked, not their start; 0 means no mark.
  EXPECT_GT(ma, 0u);
  EXPECT_EQ(mb, ma + 1);
  EXPECT_EQ(assignCallSiteMark(nullptr, a, &session), ma);
  EXPECT_EQ(a->getTiming()->mark.get(), ma);
  // Four calls but two locks: the null node and the second call for a return without locking.
  EXPECT_EQ(session.locked, (std::vector<LockMask>{THREAD_LOCK, THREAD_LOCK}));
  EXPECT_EQ(session.unlocked, session.locked);
  root->recycle(&pool);
}

TEST(CallStackTree, ViewDataOwnsItsTreesButNotTheViewTree) {
  test::AllocationScope scope;
  {
    CpuViewData view;
    // Declared after view and so destroyed first. The view then frees nodes this pool handed out,
    // which must not need the pool any more.
    CallStackTreePool pool;
    view.mergedTree = pool.newNode();
    test::growRandomTree(view.mergedTree, 50, 4, 2, &pool);
    // Both fields now point to one tree. If the view freed viewTree as well, the nodes would be
    // deleted twice.
    view.viewTree = view.mergedTree;
    view.deadThreadsTree = new CallStackTree();
    view.deadThreadsTree->addChild(fakeMethod(1), 0, nullptr)->addWaitingTime(1, 1);
    // The view takes over the list; otherwise the balance below would not be 0.
    view.annotations.put(1, new AnnotationList{{0, 1}});
    view.threadSelection->add(12345);
  }
  EXPECT_EQ(scope.net(), 0);
}

TEST(CallStackTree, SpecialLines) {
  // Both edges are probed from each side: 65030 and 65031 at the bottom, 65532 and 65533 at the
  // top.
  for (std::uint32_t line : {0u, 65030u, 65533u, 65535u}) EXPECT_FALSE(SpecialLine::isSpecial(line)) << line;
  for (std::uint32_t line : {65031u, 65530u, 65531u, 65532u}) EXPECT_TRUE(SpecialLine::isSpecial(line)) << line;
}

} // namespace
} // namespace mervolant
