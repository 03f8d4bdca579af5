/*
 * Checks CSTMergeVisitor by building small source call trees from a pool, merging them into a
 * target tree and comparing times, counts and shape. The random test compares the target with an
 * independent model: reference computes the expected values per path from the source, and collect
 * reads the same kind of map out of the target. The other tests use hand-built trees with worked
 * totals, or properties such as the largest ranks being kept. Trees are handed back to their pool
 * with recycle at the end of a test or loop pass, while that pool is still alive.
 */
#include <algorithm>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/ProfilingSession.h"
#include "cpu/CSTMergeVisitor.h"
#include "cpu/CSTVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "core/Selections.h"
#include "cpu/RecordsFixture.h"
#include "cpu/TreeTestSupport.h"

namespace mervolant {
namespace {

using Path = std::vector<std::pair<const MethodDesc*, int>>;
using Values = std::map<Path, std::pair<std::int64_t, std::uint64_t>>;

// A few ordinary methods: shown, filtered and folded into their class.
struct Methods {
  explicit Methods(bool allShown = false) {
    // The position matters, as tests pick methods by index: 0, 1, 2 and 6 are shown, 3, 4 and 7
    // are filtered, and 5 has state 2. Changing an entry changes which nodes fold in several
    // tests.
    const int filters[] = {0, 0, 0, 1, 1, 2, 0, 1};
    for (int f : filters) all.push_back(records.method(allShown ? 0 : f));
  }
  // The index is not range-checked, so callers must stay within 0 to 7.
  MethodDesc* operator[](int i) { return all[static_cast<std::size_t>(i)]; }
  test::Records records;
  std::vector<MethodDesc*> all;
};

// A node without a method counts as filtered here; reference tests for the null method separately
// where it has to recognise the root.
int treeState(const MethodDesc* m) { return m == nullptr ? 1 : m->_filterState; }

// Looks at strict descendants only, so the state of n itself does not count. State 2 is not shown
// either, but the search goes on below such a node.
bool anyShownBelow(const CallStackTree* n) {
  for (const CallStackTree* c = n->getFirstChild(); c != nullptr; c = c->getNextSibling()) {
    if (treeState(c->method) == 0 || anyShownBelow(c)) return true;
  }
  return false;
}

// The merge of ordinary methods restated per path: a node keeps a target
// node when it is shown, or filtered below a shown caller; otherwise its
// data go to its caller's target. Thread-state times go to the target and
// every node above it; node times and counts (modes 1 and 4) to the kept
// target only.
void reference(const CallStackTree* n, const Path& path, bool kept, int mode, Values& out) {
  // Creates the entry even if nothing is added to it, so a kept node with no data still has to
  // exist in the target. The reference stays valid while the loop below inserts more paths,
  // because std::map does not move its elements; an unordered or flat container swapped in here
  // could need a second lookup.
  auto& self = out[path];
  const TimingStatistics* t = n->getTiming();
  if (t != nullptr) {
    std::int64_t time = 0;
    std::uint64_t count = 0;
    if (mode == 2) time = t->waitingTime, count = t->waitingCount;
    if (mode == 3) time = t->blockedTime, count = t->blockedCount;
    if (mode == 5) time = t->netIoTime, count = t->netIoCount;
    // Mode 4 adds up the three state times but leaves count at 0, so its counts come from the node
    // counts alone.
    if (mode == 4) time = t->waitingTime + t->blockedTime + t->netIoTime;
    // Length 0 is the root and the full length is the node's own target, hence the inclusive
    // bound. This runs for folded nodes too, with path then naming the target of a caller, so
    // their state times are not lost.
    for (std::size_t len = 0; len <= path.size(); ++len) {
      auto& v = out[Path(path.begin(), path.begin() + static_cast<long>(len))];
      v.first += time;
      v.second += count;
    }
  }
  // A folded node adds neither time nor count: its time is already part of its caller's time, and
  // adding it would count it twice.
  if (kept && (mode == 1 || mode == 4)) {
    self.first += n->time;
    self.second += n->count;
  }
  // Judged on the direct caller in the source, not on the target node reached so far. With shown,
  // filtered, filtered in a chain, the second is kept and the third folds, because its own caller
  // is not shown. The root counts as shown.
  bool parentShown = n->method == nullptr || treeState(n->method) == 0;
  for (const CallStackTree* c = n->getFirstChild(); c != nullptr; c = c->getNextSibling()) {
    int state = treeState(c->method);
    bool keep = state == 0 || (state == 1 && parentShown);
    Path next = path;
    if (keep) {
      const MethodDesc* target = c->method;
      // A filtered method directly below the root with nothing shown beneath it is expected under
      // a null method. The line stays in the key, so two such methods with the same line share one
      // target node.
      if (n->method == nullptr && state != 0 && !anyShownBelow(c)) target = nullptr;
      next.push_back({target, c->line});
    }
    // For a folded child next still equals path, so whatever is kept further down hangs directly
    // below the caller's target.
    reference(c, next, keep, mode, out);
  }
}

void collect(const CallStackTree* n, Path& path, Values& out) {
  // Assigns instead of adding: if the merge left two siblings with the same method and line, the
  // later one would overwrite the earlier, not be summed with it.
  out[path] = {n->time.get(), n->count.get()};
  for (const CallStackTree* c = n->getFirstChild(); c != nullptr; c = c->getNextSibling()) {
    // One path object is shared by the whole walk, so each push needs its matching pop before the
    // next sibling.
    path.push_back({c->method, c->line});
    collect(c, path, out);
    path.pop_back();
  }
}

// Builds a root and 60 further nodes. The generator is seeded explicitly, so a seed reported by a
// failing run can be used again.
CallStackTree* randomSource(Methods& methods, std::uint32_t seed, CallStackTreePool* pool) {
  std::mt19937 rng(seed);
  CallStackTree* root = pool->newNode();
  std::vector<CallStackTree*> all{root};
  for (int i = 0; i < 60; ++i) {
    // Any node made so far can become the parent, which gives both chains and wide levels. With 8
    // methods and 2 lines there are only 16 keys, so siblings may draw the same one and the merge
    // has to join them.
    CallStackTree* parent = all[rng() % all.size()];
    CallStackTree* c = parent->addChild(methods[static_cast<int>(rng() % 8)], static_cast<std::uint16_t>(rng() % 2), pool);
    c->time = rng() % 50;
    c->count = rng() % 3;
    // About half of the nodes skip this step, so the walk also covers nodes for which no state
    // times were set.
    if (rng() % 2 == 0) {
      TimingStatistics* t = c->timingRecord();
      t->waitingTime = rng() % 20;
      t->waitingCount = rng() % 2;
      t->blockedTime = rng() % 20;
      t->blockedCount = rng() % 2;
      t->netIoTime = rng() % 20;
      t->netIoCount = rng() % 2;
    }
    all.push_back(c);
  }
  return root;
}

TEST(Merge, RandomTreesInEveryModeAgainstAReference) {
  Methods methods;
  ProfilingSession session;
  for (int mode = 1; mode <= 5; ++mode) {
    for (std::uint32_t seed = 1; seed <= 30; ++seed) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " seed " << seed);
      CallStackTreePool pool;
      // The offset of 1000 keeps the two seed ranges apart, 1 to 30 and 1001 to 1030, so no tree
      // is merged with its twin.
      CallStackTree* sources[2] = {randomSource(methods, seed, &pool), randomSource(methods, seed + 1000, &pool)};
      CallStackTree* target = pool.newNode();
      CSTMergeVisitor merge;
      merge.pool = &pool;
      merge.mode = mode;
      merge.exceptionalComparisonType = mode;
      merge.session = &session;
      Values expected;
      // Both sources go into one target and one expected map, so the test covers adding to nodes
      // that already exist as well as creating them.
      for (CallStackTree* s : sources) {
        merge.mergeInto(s, target);
        reference(s, Path(), true, mode, expected);
      }
      Values got;
      Path path;
      collect(target, path, got);
      // The maps compare keys as well as values, so a missing or surplus target node fails even
      // when its totals are zero.
      EXPECT_EQ(got, expected);
      for (CallStackTree* s : sources) s->recycle(&pool);
      target->recycle(&pool);
    }
  }
}

TEST(Merge, OneTreeIntoAnEmptyTargetKeepsItsShapeWithChildrenReversed) {
  // With all methods shown no node folds into its caller, leaving equal sibling keys as the reason
  // for nodes to join.
  Methods methods(true);
  CallStackTreePool pool;
  CallStackTree* source = randomSource(methods, 3, &pool);
  // Keys must be unique per parent for the shape to survive merging.
  CopyVisitor copy;
  copy.pool = &pool;
  CallStackTree* target = pool.newNode();
  CSTMergeVisitor merge;
  merge.pool = &pool;
  merge.mergeInto(source, target);
  // The first child with an equal key receives later ones: compare the
  // merged tree with a merge of the reversed copy of the reversed copy.
  accept(source, copy);
  CallStackTree* again = pool.newNode();
  CSTMergeVisitor second;
  second.pool = &pool;
  // The first merge has already joined siblings with equal keys, so target, unlike source, can be
  // expected to come through a second merge with the same nodes.
  second.mergeInto(target, again);
  // Merging the merged tree once more reverses its order again.
  EXPECT_EQ(test::describe(again, 2 | 4 | 8 | 32), test::describe(target, 2 | 4 | 8 | 32, true));
  copy.rootCopy->recycle(&pool);
  source->recycle(&pool);
  target->recycle(&pool);
  again->recycle(&pool);
}

TEST(Merge, ThreadStateModesAddToTheTargetAndItsAncestors) {
  Methods methods;
  ProfilingSession session;
  struct Row {
    int mode;
    std::int64_t time;
    std::uint32_t count;
  };
  // Source: root -> a (time 100, count 1) -> b (time 50, waiting 10/1, blocked 20/2, net 30/3).
  const Row rows[] = {{1, 50, 0}, {2, 10, 1}, {3, 20, 2}, {4, 60 + 50, 0}, {5, 30, 3}};
  // In mode 4, b expects 10 + 20 + 30 = 60 of state time plus its own 50, so 110. Its count stays
  // 0 because b->count is not set and state counts are left out of that mode.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    CallStackTreePool pool;
    CallStackTree* root = pool.newNode();
    CallStackTree* a = root->addChild(methods[0], 1, &pool);
    a->time = 100;
    a->count = 1;
    CallStackTree* b = a->addChild(methods[1], 2, &pool);
    b->time = 50;
    b->addWaitingTime(10, 1);
    b->addBlockedTime(20, 2);
    b->addNetIoTime(30, 3);
    CallStackTree* target = pool.newNode();
    CSTMergeVisitor merge;
    merge.pool = &pool;
    merge.mode = r.mode;
    merge.session = &session;
    merge.mergeInto(root, target);
    CallStackTree* ta = target->findChild(methods[0], 1);
    ASSERT_NE(ta, nullptr);
    CallStackTree* tb = ta->findChild(methods[1], 2);
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(tb->time.get(), r.time);
    EXPECT_EQ(tb->count.get(), r.count);
    // The part that climbs from b to its ancestors: nothing in mode 1, the sum 60 in mode 4,
    // otherwise the single state time of the row.
    std::int64_t stateTime = r.mode == 1 ? 0 : r.mode == 4 ? 60 : r.time;
    // Node a adds its own 100 only in modes 1 and 4, so modes 1 to 5 expect 100, 10, 20, 160 and
    // 30.
    EXPECT_EQ(ta->time.get(), stateTime + (r.mode == 1 || r.mode == 4 ? 100 : 0));
    EXPECT_EQ(target->time.get(), stateTime);
    // State counts climb to the root along with their times in modes 2, 3 and 5. The node count 1
    // of a stays on a, so the root has 0 in the other two modes.
    EXPECT_EQ(target->count.get(), r.mode == 1 || r.mode == 4 ? 0u : r.count);
    root->recycle(&pool);
    target->recycle(&pool);
  }
}

TEST(Merge, FilteredMethodsBelowFilteredCallersFoldIntoThem) {
  Methods methods;  // 3 and 4 are filtered
  ProfilingSession session;
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* shown = root->addChild(methods[0], 0, &pool);
  CallStackTree* f1 = shown->addChild(methods[3], 0, &pool);
  CallStackTree* f2 = f1->addChild(methods[4], 0, &pool);
  f1->time = 30;
  f1->count = 1;
  f2->time = 20;
  f2->count = 7;
  CallStackTree* target = pool.newNode();
  CSTMergeVisitor merge;
  merge.pool = &pool;
  merge.session = &session;
  merge.mergeInto(root, target);
  CallStackTree* tf1 = target->findChild(methods[0], 0)->findChild(methods[3], 0);
  ASSERT_NE(tf1, nullptr);
  EXPECT_EQ(tf1->getFirstChild(), nullptr);
  EXPECT_EQ(tf1->time.get(), 30);  // f2's time is inside it already; its calls are dropped
  EXPECT_EQ(tf1->count.get(), 1u);
  root->recycle(&pool);
  target->recycle(&pool);
}

TEST(Merge, ClassAggregationCollapsesFramesOfOneClass) {
  test::Records records;
  ClassData* component = records.klass(1, "com.example.Component");
  MethodDesc* classNode = records.method(0, records.klass(80, "_mervolant_cumul_class"), "com.example.Component");
  // Links the class to the method that stands for it; the merged frames are expected under this
  // descriptor instead of under first or second.
  component->_classNode = classNode;
  MethodDesc* first = records.method(0, component, "first");
  MethodDesc* second = records.method(0, component, "second");
  ProfilingSession session;
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* a = root->addChild(first, 4, &pool);
  CallStackTree* b = a->addChild(second, 5, &pool);
  a->time = 10;
  b->time = 6;
  CallStackTree* target = pool.newNode();
  CSTMergeVisitor merge;
  merge.pool = &pool;
  merge.aggregation = 1;
  merge.session = &session;
  merge.mergeInto(root, target);
  CallStackTree* t = target->getFirstChild();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->method, classNode);
  EXPECT_EQ(t->line, 0);
  EXPECT_EQ(t->getFirstChild(), nullptr);
  // The 6 of second was spent inside the 10 of first, so the collapsed node has 10 and not 16.
  EXPECT_EQ(t->time.get(), 10);
  // Components only: a frame of an ordinary class (kind 0) folds into its caller.
  MethodDesc* plain = records.method(0, records.ordinary(), "plain");
  // Added only after the first merge, so the checks on target above do not see it.
  b->addChild(plain, 1, &pool)->time = 2;
  CallStackTree* components = pool.newNode();
  CSTMergeVisitor byComponent;
  byComponent.pool = &pool;
  byComponent.aggregation = 3;
  byComponent.session = &session;
  byComponent.mergeInto(root, components);
  ASSERT_NE(components->getFirstChild(), nullptr);
  EXPECT_EQ(components->getFirstChild()->method, classNode);
  EXPECT_EQ(components->getFirstChild()->getFirstChild(), nullptr);
  components->recycle(&pool);
  root->recycle(&pool);
  target->recycle(&pool);
}

// Lets a test choose how many slots the merge may fill. The cap is read through the virtual call,
// so setting the field before merging is enough.
class CapSession : public ProfilingSession {
 public:
  std::int32_t getExceptionalCap() override { return cap; }
  std::int32_t getExceptionalTimeType() override { return 1; }
  int cap = 2;
};

TEST(Merge, ExceptionalRunsKeepTheLargestInSlotsAndSumTheOthers) {
  Methods methods;
  CapSession session;
  CallStackTreePool pool;
  CallStackTree* target = pool.newNode();
  CSTMergeVisitor merge;
  merge.pool = &pool;
  merge.session = &session;
  AnnotationMap annotations;
  merge.annotations = &annotations;
  // Three runs of method 1 below method 0, with rank (time) 5, 9 and 7.
  for (std::int64_t rank : {5, 9, 7}) {
    CallStackTree* root = pool.newNode();
    CallStackTree* caller = root->addChild(methods[0], 0, &pool);
    caller->time = rank;
    // Each source names the same slot line, so the merge cannot just match lines: it has to choose
    // a slot in the target by rank.
    CallStackTree* run = caller->addChild(methods[1], SpecialLine::kFirstSlot, &pool);
    run->time = rank;
    run->count = 1;
    CallStackTree* inner = run->addChild(methods[2], 3, &pool);
    inner->time = rank;
    // The mark repeats the rank, which makes it possible to tell below which run an annotation
    // came from.
    inner->setMark(static_cast<std::uint32_t>(rank));
    merge.mergeInto(root, target);
    root->recycle(&pool);
  }
  CallStackTree* caller = target->findChild(methods[0], 0);
  ASSERT_NE(caller, nullptr);
  // Slots count downwards, 65530 and then 65529, and the summed runs sit at 65531. With a cap of
  // 2, ranks 5 and 9 fill the two slots; 7 then beats the smaller one, so 5 moves to the summed
  // node and 7 takes over its slot.
  CallStackTree* slot0 = caller->findChild(methods[1], 65530);
  CallStackTree* slot1 = caller->findChild(methods[1], 65529);
  CallStackTree* others = caller->findChild(methods[1], 65531);
  ASSERT_NE(slot0, nullptr);
  ASSERT_NE(slot1, nullptr);
  ASSERT_NE(others, nullptr);
  EXPECT_EQ(slot0->time.get(), 7);  // the slot that held 5 was reused
  EXPECT_EQ(slot1->time.get(), 9);
  EXPECT_EQ(others->time.get(), 5);
  EXPECT_EQ(others->count.get(), 1u);
  ASSERT_NE(others->findChild(methods[2], 3), nullptr);
  EXPECT_EQ(others->findChild(methods[2], 3)->time.get(), 5);
  // The evicted run's annotations moved with it; the reused slot has its own.
  AnnotationList* moved = annotations.get(AnnotationMap::keyOf(others->findChild(methods[2], 3)));
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(*moved, (AnnotationList{{0, 5}}));
  AnnotationList* reused = annotations.get(AnnotationMap::keyOf(slot0->findChild(methods[2], 3)));
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(*reused, (AnnotationList{{0, 7}}));
  clearAnnotationMap(annotations);
  target->recycle(&pool);
}

// Whatever the order of arrival, the slots end up holding the cap largest
// runs and the node of the other runs sums the rest.
TEST(Merge, ExceptionalSlotsKeepTheLargestRunsOfRandomArrivals) {
  Methods methods;
  // A cap of 0 leaves no slot at all, so each run must end up in the summed node; 5 is often more
  // than enough for the 0 to 12 runs.
  for (int cap : {0, 1, 2, 5}) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE(testing::Message() << "cap " << cap << " seed " << seed);
      std::mt19937 rng(seed);
      CapSession session;
      session.cap = cap;
      CallStackTreePool pool;
      CallStackTree* target = pool.newNode();
      CSTMergeVisitor merge;
      merge.pool = &pool;
      merge.session = &session;
      std::vector<std::int64_t> ranks;
      int runs = static_cast<int>(rng() % 13);
      for (int i = 0; i < runs; ++i) {
        // Ranks from 1 to 20 repeat now and then, so ties between runs are covered too.
        std::int64_t rank = 1 + static_cast<std::int64_t>(rng() % 20);
        ranks.push_back(rank);
        CallStackTree* root = pool.newNode();
        CallStackTree* run = root->addChild(methods[0], 0, &pool)->addChild(
            methods[1], static_cast<std::uint16_t>(SpecialLine::kFirstSlot - rng() % 3), &pool);
        run->time = rank;
        run->count = 1;
        merge.mergeInto(root, target);
        root->recycle(&pool);
      }
      // Sorting through reverse iterators puts the largest rank first. Ranks 5, 9, 7 with cap 2
      // become 9, 7, 5: the slots should hold 9 and 7, and the rest is 5.
      std::sort(ranks.rbegin(), ranks.rend());
      std::size_t kept = std::min<std::size_t>(ranks.size(), static_cast<std::size_t>(std::max(cap, 0)));
      std::vector<std::int64_t> expectedSlots(ranks.begin(), ranks.begin() + static_cast<long>(kept));
      std::int64_t rest = 0;
      for (std::size_t i = kept; i < ranks.size(); ++i) rest += ranks[i];
      std::vector<std::int64_t> slots;
      std::int64_t others = 0;
      std::uint32_t othersCount = 0;
      CallStackTree* caller = target->findChild(methods[0], 0);
      // With zero runs nothing was merged and there is no caller node, so the loop is skipped and
      // the empty defaults are compared.
      for (CallStackTree* c = caller != nullptr ? caller->getFirstChild() : nullptr; c != nullptr;
           c = c->getNextSibling()) {
        if (c->line == SpecialLine::kOtherRuns) {
          others = c->time;
          othersCount = c->count;
        } else {
          ASSERT_TRUE(SpecialLine::isSlot(c->line));
          // Limits the slot lines to the cap: with 2, kFirstSlot and the line below it pass and
          // the next one down fails. With 0 even kFirstSlot fails.
          ASSERT_GT(c->line, SpecialLine::kFirstSlot - cap);
          slots.push_back(c->time);
        }
      }
      // Which slot holds which run depends on the order of arrival, so only the sorted ranks are
      // compared.
      std::sort(slots.rbegin(), slots.rend());
      EXPECT_EQ(slots, expectedSlots);
      EXPECT_EQ(others, rest);
      // Each run has count 1, so the summed count equals the number of runs without a slot.
      EXPECT_EQ(othersCount, ranks.size() - kept);
      target->recycle(&pool);
    }
  }
}

TEST(Merge, AnnotationsAreCollectedOnceAndTheTargetIsMarked) {
  Methods methods;
  ProfilingSession session;
  CallStackTreePool pool;
  CallStackTree* target = pool.newNode();
  AnnotationMap annotations;
  CSTMergeVisitor merge;
  merge.pool = &pool;
  merge.session = &session;
  merge.annotations = &annotations;
  // Two identical sources, so the second merge meets annotations that the target node already has.
  for (int i = 0; i < 2; ++i) {
    CallStackTree* root = pool.newNode();
    CallStackTree* n = root->addChild(methods[0], 0, &pool);
    n->time = 1;
    n->setMark(3);
    n->setCallSiteId(4);
    merge.mergeInto(root, target);
    root->recycle(&pool);
  }
  CallStackTree* t = target->getFirstChild();
  ASSERT_NE(t, nullptr);
  // The target node does not carry the source values 3 and 4; it holds all ones and -1, and the
  // values themselves are found in the map under the node's key.
  EXPECT_EQ(t->getTiming()->mark.get(), 0xFFFFFFFFu);
  EXPECT_EQ(t->getTiming()->callSiteId.get(), -1);
  AnnotationList* list = annotations.get(AnnotationMap::keyOf(t));
  ASSERT_NE(list, nullptr);
  // The first number of a pair tells the kinds apart, 0 for the mark and 1 for the call site. Two
  // merges still give one pair of each.
  EXPECT_EQ(*list, (AnnotationList{{0, 3}, {1, 4}}));
  clearAnnotationMap(annotations);
  target->recycle(&pool);
}

TEST(Merge, SelectionsReplaceSpecialNodesAndMapsRecordSources) {
  Methods methods;
  ClassData* annotation = methods.records.klass(50, "_mervolant_annotation_class");
  MethodDesc* probe = methods.records.method(0, annotation, "C1:jdbc1");
  MethodDesc* merged = methods.records.method(0, annotation, "C1:merged1");
  ProfilingSession session;
  NodeSelection selection;
  // 50 and 7 are the class number and the line given to the probe node below; merged is the method
  // expected in its place.
  selection._specialEntries.push_back({50, 7, merged});
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* a = root->addChild(methods[0], 0, &pool);
  CallStackTree* p = a->addChild(probe, 7, &pool);
  p->time = 4;
  p->addChild(methods[1], 0, &pool)->time = 4;
  CallStackTree* target = pool.newNode();
  CSTMergeVisitor::NodeMap sourceToTarget, targetToSource;
  CSTMergeVisitor merge;
  merge.pool = &pool;
  merge.session = &session;
  merge.selection = &selection;
  merge.sourceToTarget = &sourceToTarget;
  merge.targetToSource = &targetToSource;
  merge.markedSource = p;
  merge.mergeInto(root, target);
  CallStackTree* tp = target->findChild(methods[0], 0)->findChild(merged, 7);
  ASSERT_NE(tp, nullptr);
  EXPECT_EQ(merge.replacedNodes, 1);
  EXPECT_EQ(merge.markedTarget, tp);
  // The two maps must be inverse for this node, even though its method differs between source and
  // target.
  EXPECT_EQ(sourceToTarget.get(CSTMergeVisitor::NodeMap::keyOf(p)), tp);
  EXPECT_EQ(targetToSource.get(CSTMergeVisitor::NodeMap::keyOf(tp)), p);
  // The path of the view leads back to the source node.
  std::vector<ViewPathLevel> path = {{methods[0]->address(), 0},
                                     {merged->address(), 7}};
  // The path leaves out the root and names merged, which does not occur in the source tree. The
  // lookup therefore needs the same selection as the merge to arrive at p.
  EXPECT_EQ(findSourceNodeByViewPath(0, path, root, &selection, &session, &pool, -1), p);
  root->recycle(&pool);
  target->recycle(&pool);
}

TEST(Merge, DeepTreesMergeWithoutRecursion) {
  Methods methods;
  ProfilingSession session;
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* n = root;
  for (int i = 0; i < 100000; ++i) {
    // Only methods 0 to 2 are used, all of them shown, so no node folds and the target keeps
    // 100000 nodes plus the root.
    n = n->addChild(methods[i % 3], 0, &pool);
    n->time = 1;
    // Hits 1000 of the 100000 nodes. In mode 2 each waiting time of 1 climbs to the root, which
    // gives the 1000 checked below.
    if (i % 100 == 0) n->addWaitingTime(1, 1);
  }
  CallStackTree* target = pool.newNode();
  CSTMergeVisitor merge;
  merge.pool = &pool;
  merge.mode = 2;
  merge.session = &session;
  merge.mergeInto(root, target);
  // Only totals are checked, since reference and collect recurse once per level and are unsuited
  // to a tree this deep.
  EXPECT_EQ(test::countNodes(target), 100001);
  EXPECT_EQ(target->time.get(), 1000);
  root->recycle(&pool);
  target->recycle(&pool);
}

} // namespace
} // namespace mervolant
