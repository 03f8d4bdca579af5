#include <gtest/gtest.h>

#include "core/ProfilingSession.h"
#include "cpu/CSTMergeVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "core/FilterList.h"
#include "cpu/RecordsFixture.h"
#include "cpu/TreeTestSupport.h"

namespace mervolant {
namespace {

struct Fixture {
  test::Records records;
  MethodDesc& shown = *records.method(0);
  MethodDesc& filtered = *records.method(1);
  MethodDesc& unrecorded = *records.method(1, records.klass(81, "_mervolant_unrecorded_class"), "unrecorded");
  CallStackTreePool pool;
};

TEST(TreeFilter, CollapseRemovesFilteredChildrenWithoutVisibleDataAndSumsThem) {
  Fixture f;
  CallStackTree* root = f.pool.newNode();
  CallStackTree* node = root->addChild(&f.shown, 0, &f.pool);
  CallStackTree* placeholder = node->addChild(nullptr, 0, &f.pool);
  placeholder->time = 1;
  CallStackTree* unrecorded = node->addChild(&f.unrecorded, 0, &f.pool);
  unrecorded->time = 100;  // removed without adding to the sums
  CallStackTree* keptFiltered = node->addChild(&f.filtered, 0, &f.pool);
  keptFiltered->addChild(&f.shown, 0, &f.pool)->count = 2;  // a shown child with calls
  CallStackTree* deepFiltered = node->addChild(&f.filtered, 1, &f.pool);
  deepFiltered->time = 4;
  deepFiltered->addChild(&f.filtered, 0, &f.pool)->addChild(&f.shown, 0, &f.pool);  // no values: removed
  CallStackTree* empty = node->addChild(&f.filtered, 2, &f.pool);
  empty->time = 3;
  empty->count = 1;
  CallStackTree* keptShown = node->addChild(&f.shown, 5, &f.pool);
  int before = f.pool.count;
  // Kind 81 counts as shown; the provider hides it.
  struct HideUnrecorded : ViewFilterProvider {
    explicit HideUnrecorded(const MethodDesc* m) : hidden(m) {}
    int getFilterState(const MethodDesc* m) override { return m == hidden ? 1 : 0; }
    const MethodDesc* hidden;
  } provider(&f.unrecorded);
  node->collapseFiltered(&f.pool, &provider, false, true);
  // Kept, in their order, then the new placeholder in front.
  std::vector<CallStackTree*> children;
  for (CallStackTree* c = node->getFirstChild(); c != nullptr; c = c->getNextSibling()) children.push_back(c);
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[1], keptShown);
  EXPECT_EQ(children[2], keptFiltered);
  EXPECT_EQ(children[0]->method, nullptr);
  EXPECT_EQ(children[0]->time.get(), 1 + 4 + 3);
  EXPECT_EQ(children[0]->count.get(), 1u);
  // placeholder, unrecorded, deepFiltered (3 nodes), empty returned; one taken back.
  EXPECT_EQ(f.pool.count, before + 6 - 1);
  root->recycle(&f.pool);
}

TEST(TreeFilter, CollapseOfOnlyEmptyFilteredChildrenLeavesOnePlaceholder) {
  Fixture f;
  CallStackTree* node = f.pool.newNode();
  node->addChild(&f.filtered, 0, &f.pool);
  node->addChild(&f.filtered, 1, &f.pool);
  node->collapseFiltered(&f.pool, nullptr, false, true);
  CallStackTree* only = node->getFirstChild();
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(only->getNextSibling(), nullptr);
  EXPECT_EQ(only->method, nullptr);
  EXPECT_EQ(only->time.get(), 0);
  node->recycle(&f.pool);
}

TEST(TreeFilter, VisibleDescendantsAndChildTimesLookThroughFilteredNodes) {
  Fixture f;
  CallStackTree* node = f.pool.newNode();
  CallStackTree* a = node->addChild(&f.filtered, 0, &f.pool);
  a->time = 10;
  CallStackTree* a1 = a->addChild(&f.shown, 0, &f.pool);
  a1->time = 6;
  CallStackTree* a2 = a->addChild(nullptr, 0, &f.pool);
  a2->time = 3;
  a2->addChild(&f.shown, 0, &f.pool)->time = 2;
  node->addChild(&f.shown, 0, &f.pool)->time = 5;
  EXPECT_EQ(node->getChildTime(false), 15);
  EXPECT_EQ(node->getChildTime(true), 6 + 2 + 5);

  CallStackTree* quiet = f.pool.newNode();
  CallStackTree* chain = quiet->addChild(&f.filtered, 0, &f.pool)->addChild(&f.filtered, SpecialLine::kOpenFrame, &f.pool);
  CallStackTree* leaf = chain->addChild(&f.filtered, 0, &f.pool);
  // Shown nothing, no values.
  EXPECT_FALSE(quiet->hasVisibleDescendant(nullptr, false, false, false, false));
  // The leaf's relevant line is its parent's special line: unfiltered with specialUnfiltered.
  EXPECT_TRUE(quiet->hasVisibleDescendant(nullptr, true, false, false, false));
  EXPECT_FALSE(quiet->hasVisibleDescendant(nullptr, true, true, false, false));
  leaf->addBlockedTime(1, 0);
  EXPECT_FALSE(quiet->hasVisibleDescendant(nullptr, true, true, false, false));
  EXPECT_TRUE(quiet->hasVisibleDescendant(nullptr, true, true, true, false));
  // acceptFiltered takes filtered children of the first level as shown.
  EXPECT_TRUE(quiet->hasVisibleDescendant(nullptr, false, false, false, true));
  node->recycle(&f.pool);
  quiet->recycle(&f.pool);
}

class CountingSession : public ProfilingSession {
 public:
  void lock(LockMask mask, JNIEnv*) override { locks += mask == THREAD_LOCK ? 1 : 100; }
  void unlock(LockMask, JNIEnv*) override {}
  int locks = 0;
};

TEST(ExceptionalMerge, ARunIsAddedBelowTheTargetWithNewMarks) {
  Fixture f;
  MethodDesc& other = *f.records.method(0, nullptr, "other");
  CountingSession session;
  CallStackTree* run = f.pool.newNode();
  run->method = &f.shown;
  run->line = SpecialLine::kOpenFrame;
  run->time = 9;
  run->count = 1;
  CallStackTree* inner = run->addChild(&other, 4, &f.pool);
  inner->time = 5;
  inner->setMark(77);
  inner->addWaitingTime(2, 1);
  inner->addFlags(8);
  run->addChild(nullptr, 0, &f.pool);  // a node without method is skipped with its subtree
  CallStackTree* target = f.pool.newNode();
  CallStackTree* slot = target->addChild(&f.shown, SpecialLine::kOtherRuns, &f.pool);
  slot->time = 1;
  CSTExceptionalMergeVisitor merge;
  merge.currentTarget = slot;
  merge.pool = &f.pool;
  merge.session = &session;
  accept(run, merge);
  EXPECT_EQ(merge.currentTarget, slot);
  EXPECT_EQ(slot->time.get(), 10);
  EXPECT_EQ(slot->count.get(), 1u);
  CallStackTree* t = slot->findChild(&other, 4);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->getNextSibling(), nullptr);
  EXPECT_EQ(t->time.get(), 5);
  EXPECT_EQ(t->getTiming()->waitingTime.get(), 2);
  EXPECT_EQ(t->getTiming()->flags.get(), 8u);
  ASSERT_EQ(merge.marks.size(), 1u);
  EXPECT_EQ(merge.marks[0].first, 77u);
  EXPECT_EQ(merge.marks[0].second, t->getTiming()->mark.get());
  EXPECT_EQ(session.locks, 1);
  // The state times of a subtree by mode.
  EXPECT_EQ(getTreeTime(run, 1), 9);
  EXPECT_EQ(getTreeTime(run, 2), 2);
  EXPECT_EQ(getTreeTime(run, 4), 11);
  EXPECT_EQ(getTreeTime(run, 3), 0);
  run->recycle(&f.pool);
  target->recycle(&f.pool);
}

TEST(ExceptionalMerge, RootPathsAreCopiedOutermostFirst) {
  Fixture f;
  MethodDesc& m2 = *f.records.method(0, nullptr, "second");
  CallStackTree* root = f.pool.newNode();
  CallStackTree* a = root->addChild(&f.shown, 1, &f.pool);
  CallStackTree* b = a->addChild(&m2, 2, &f.pool);
  std::vector<CallStackTree*> path;
  CallStackTree* target = f.pool.newNode();
  CallStackTree* copy = copyRootPath(path, b, target, &f.pool);
  EXPECT_EQ(path, (std::vector<CallStackTree*>{b, a}));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->method, &m2);
  EXPECT_EQ(copy->parent->method, &f.shown);
  EXPECT_EQ(copy->parent->parent, target);
  path.clear();
  EXPECT_EQ(copyRootPath(path, b, target, &f.pool), copy);  // found, not added again
  root->recycle(&f.pool);
  target->recycle(&f.pool);
}

} // namespace
} // namespace mervolant
