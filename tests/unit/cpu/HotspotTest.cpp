/*
 * Checks how a call tree is condensed into one hot spot for each method, and how a hot spot is
 * expanded into a backtrace of its callers. CSTHotspotVisitor::init fills the map from a tree in
 * one of several modes (self or total time, plain or inclusive counts, filtered methods looked
 * through or not); buildBacktrace and writeBacktrace then work from a hot spot of that map. Small
 * trees with hand-computed values come first, then random trees compared with a slow, direct
 * calculation, then a very deep chain. Source trees, backtraces and hot-spot records share one
 * Collection, so a tree has to be recycled before its Collection ends.
 */
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/CSTBacktraceVisitor.h"
#include "cpu/CSTHotspotVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/Hotspot.h"
#include "cpu/RawId.h"
#include "cpu/RecordsFixture.h"
#include "cpu/TreeMethods.h"
#include "cpu/TreeTestSupport.h"

namespace mervolant {
namespace {

// Owner of a hot-spot collection: the map, the free list and the pool.
struct Collection {
  CallStackTreePool pool;
  HotspotMap map;
  Hotspot* freeList = nullptr;
  CSTHotspotVisitor visitor;

  ~Collection() {
    // Releasing comes first because it moves the records onto the free list, which the next call
    // then deletes. The pool is declared first and so destroyed last, after the backtrace nodes
    // have gone back to it.
    releaseHotspots(map, freeList);
    deleteHotspotFreeList(freeList);
  }
  void run(CallStackTree* root, bool totalTime, bool inclusive = false, bool skipFiltered = false) {
    // Results of the previous run are given up here, so a Hotspot pointer must be fetched again
    // with of() after each run.
    releaseHotspots(map, freeList);
    CSTHotspotVisitor::init(visitor, totalTime, &map, &pool, &freeList, root, inclusive, skipFiltered);
  }
  Hotspot* of(const MethodDesc* m) const { return map.get(HotspotMap::keyOf(m)); }
};

// Sets the values as given and leaves the parent alone: a time includes the time of the node's
// children, so the tests must choose parent times that cover them.
CallStackTree* child(CallStackTree* parent, MethodDesc* m, std::int64_t time, std::uint32_t count,
                     CallStackTreePool& pool, std::uint16_t line = 0) {
  CallStackTree* c = parent->addChild(m, line, &pool);
  c->time = time;
  c->count = count;
  return c;
}

// The backtrace as "(method#line:time/count children...)", children sorted so
// that the form does not depend on list order. Small trees only.
std::string shape(const CallStackTree* n, const std::map<const MethodDesc*, char>& names) {
  std::vector<std::string> kids;
  for (const CallStackTree* c = n->getFirstChild(); c != nullptr; c = c->getNextSibling()) kids.push_back(shape(c, names));
  std::sort(kids.begin(), kids.end());
  std::string s = "(";
  s += n->method == nullptr ? '-' : names.at(n->method);
  s += "#" + std::to_string(n->line) + ":" + std::to_string(n->time.get()) + "/" + std::to_string(n->count.get());
  for (const std::string& k : kids) s += k;
  return s + ")";
}

// Declaration order matters: records has to exist before the methods are made from it, and names
// comes last because it uses all of them. shape() throws for a non-null method that is not in
// names.
struct Methods {
  test::Records records;
  MethodDesc* a = records.method(0, nullptr, "a");
  MethodDesc* b = records.method(0, nullptr, "b");
  MethodDesc* c = records.method(0, nullptr, "c");
  MethodDesc* filtered = records.method(1, nullptr, "filtered");
  MethodDesc* unrecorded = records.method(0, records.klass(81, "_mervolant_unrecorded_class"), "u");
  MethodDesc* annotation = records.method(0, records.klass(50, "_mervolant_annotation_class"), "n");
  MethodDesc* splitUnfiltered = records.method(0, records.klass(52, "_mervolant_split_unfiltered"), "s");
  std::map<const MethodDesc*, char> names{{a, 'a'}, {b, 'b'}, {c, 'c'}, {filtered, 'f'},
                                          {unrecorded, 'u'}, {annotation, 'n'}, {splitUnfiltered, 's'}};
};

TEST(Hotspots, RecursiveChainCountsTheOutermostInvocationInTotalTimeMode) {
  Methods m;
  Collection col;
  CallStackTree* root = col.pool.newNode();
  CallStackTree* a1 = child(root, m.a, 100, 1, col.pool);
  CallStackTree* a2 = child(a1, m.a, 60, 1, col.pool);
  child(a2, m.a, 20, 1, col.pool);
  child(a1, m.b, 30, 2, col.pool);

  col.run(root, false);
  // In self-time mode each invocation adds its time less its children's: the outer a has children
  // of 60 and 30, the middle one a child of 20. With b's 30 the self times 10 + 40 + 20 + 30 make
  // up the total of 100.
  EXPECT_EQ(col.of(m.a)->time, (100 - 90) + (60 - 20) + 20);
  EXPECT_EQ(col.of(m.a)->count, 3u);
  EXPECT_EQ(col.visitor.totalSelfTime, 100);

  col.run(root, true);
  EXPECT_EQ(col.of(m.a)->time, 100);
  EXPECT_EQ(col.of(m.a)->count, 3u);  // counts are not inclusive: every invocation's count
  EXPECT_EQ(col.of(m.b)->time, 30);
  col.run(root, true, true);
  EXPECT_EQ(col.of(m.a)->count, 1u);  // inclusive counts: the outer one's only

  // The backtrace of a in total-time mode: each invocation less the ones
  // nested in it, along its callers.
  col.run(root, true);
  Hotspot* h = col.of(m.a);
  h->buildBacktrace(nullptr);
  // The outer a gives 100 - 60 = 40 to the root, shown as '-'. The middle one gives 60 - 20 = 40
  // and the inner one 20 to their direct caller a, which makes 60 with count 2. Only the inner one
  // has a second caller, so 20 appears once more below.
  EXPECT_EQ(shape(h->backtraceRoot, m.names), "(a#0:100/3(-#0:40/1)(a#0:60/2(a#0:20/1)))");
  root->recycle(&col.pool);
}

TEST(Hotspots, SkipsPseudoClassesAndLooksThroughFilteredMethods) {
  Methods m;
  Collection col;
  CallStackTree* root = col.pool.newNode();
  CallStackTree* a = child(root, m.a, 100, 1, col.pool);
  CallStackTree* f = child(a, m.filtered, 70, 1, col.pool);
  child(f, m.b, 40, 1, col.pool);
  child(root, m.filtered, 10, 1, col.pool);  // a direct child of the root is not looked through
  CallStackTree* u = child(root, m.unrecorded, 5, 1, col.pool);
  child(u, m.c, 5, 1, col.pool);
  child(root, m.annotation, 3, 1, col.pool);
  child(root, m.splitUnfiltered, 2, 1, col.pool);

  col.run(root, false, false, true);
  // With filtered methods looked through, a keeps the filtered child's own 30 and loses only b's
  // 40. Without it, as in the second run, the whole 70 is subtracted and the 30 goes to the
  // filtered method's own hot spot.
  EXPECT_EQ(col.of(m.a)->time, 100 - 40);  // the filtered child's time goes to a, its child's not
  EXPECT_EQ(col.of(m.filtered)->time, 10);
  EXPECT_EQ(col.of(m.b)->time, 40);
  EXPECT_EQ(col.of(m.c)->time, 5);
  EXPECT_EQ(col.of(m.unrecorded), nullptr);
  EXPECT_EQ(col.of(m.annotation), nullptr);
  ASSERT_NE(col.of(m.splitUnfiltered), nullptr);
  EXPECT_EQ(col.map.count(), 5);

  col.run(root, false, false, false);
  EXPECT_EQ(col.of(m.a)->time, 30);
  EXPECT_EQ(col.of(m.filtered)->time, 30 + 10);

  // b's backtrace looks through the filtered caller: a, then the root.
  col.run(root, false, false, true);
  col.of(m.b)->buildBacktrace(nullptr);
  // The filtered caller keeps a node of its own on the path. The root gets none here, because it
  // appears in a backtrace only as a direct caller.
  EXPECT_EQ(shape(col.of(m.b)->backtraceRoot, m.names), "(b#0:40/1(f#0:40/1(a#0:40/1)))");
  root->recycle(&col.pool);
}

TEST(Hotspots, BacktraceKeysCallersByLineAndMapsThemToSourceNodes) {
  Methods m;
  Collection col;
  CallStackTree* root = col.pool.newNode();
  CallStackTree* direct = child(root, m.c, 7, 1, col.pool);
  CallStackTree* a = child(root, m.a, 100, 1, col.pool, 3);
  // 65530 lies in the range of line values that a backtrace turns into 0, so this caller must
  // appear as b#0, apart from b#4.
  CallStackTree* bSlot = child(a, m.b, 50, 1, col.pool, 65530);
  CallStackTree* c1 = child(bSlot, m.c, 20, 2, col.pool, 9);
  CallStackTree* b4 = child(a, m.b, 40, 1, col.pool, 4);
  CallStackTree* c2 = child(b4, m.c, 10, 1, col.pool, 9);
  CallStackTree* placeholder = child(a, nullptr, 30, 0, col.pool);
  // Together with the direct call this makes the null-method child 7 + 5 = 12 with count 2; only
  // this call goes on to a, with 5.
  CallStackTree* c3 = child(placeholder, m.c, 5, 1, col.pool);

  col.run(root, false);
  Hotspot* h = col.of(m.c);
  BacktraceSourceMap sources;
  h->buildBacktrace(&sources);
  // A caller's slot line becomes 0; a call from the root and a call from a
  // placeholder share the null-method child; beyond the direct parent the
  // walk goes on past nothing but methods.
  EXPECT_EQ(shape(h->backtraceRoot, m.names),
            "(c#0:42/5(-#0:12/2(a#3:5/1))(b#0:20/2(a#3:20/2))(b#4:10/1(a#3:10/1)))");
  // Each backtrace node lists the source nodes that reached it.
  std::map<std::string, std::vector<CallStackTree*>> lists;
  for (auto e = sources.enumerator(); e.hasMoreElements();) {
    auto* entry = e.nextElement();
    // The source map is keyed by the address of the backtrace node, so the key is turned back into
    // a pointer to label the entry.
    const auto* node = reinterpret_cast<const CallStackTree*>(entry->key);
    // A label joins the first four characters of the node's shape and of its parent's, with "<"
    // between them when the parent is not the backtrace root. Four characters hold a method and a
    // one-digit line, so longer line numbers would be cut off.
    std::string key = shape(node, m.names).substr(0, 4) + (node->parent == h->backtraceRoot ? "" : "<") +
                      shape(node->parent, m.names).substr(0, 4);
    // Sorted by address, as is the expected pair, so the order in which source nodes were added
    // does not matter.
    std::vector<CallStackTree*> sorted = *entry->value;
    std::sort(sorted.begin(), sorted.end());
    lists[key] = sorted;
  }
  auto two = std::vector<CallStackTree*>{direct, c3};
  std::sort(two.begin(), two.end());
  std::map<std::string, std::vector<CallStackTree*>> want{
      {"(-#0(c#0", two},   {"(a#3<(-#0", {c3}}, {"(b#0(c#0", {c1}},
      {"(a#3<(b#0", {c1}}, {"(b#4(c#0", {c2}},  {"(a#3<(b#4", {c2}}};
  EXPECT_EQ(lists, want);
  sources.clearAndDeleteValues();
  root->recycle(&col.pool);
}

TEST(Hotspots, WritesTheBacktraceOnlyWhenTheCompareNodeHasTheMethod) {
  Methods m;
  Collection col;
  CallStackTree* root = col.pool.newNode();
  CallStackTree* a = child(root, m.a, 100, 4, col.pool);
  child(a, m.b, 60, 3, col.pool);
  col.run(root, false);
  Hotspot* h = col.of(m.b);

  CallStackTree* open = col.pool.newNode();
  CharVectorDataWriter empty(nullptr, nullptr);
  h->writeBacktrace(empty, open, 0, false);
  std::vector<char> expected{1, 2, 0};
  const std::uint64_t id = rawId(m.b);
  const char* idBytes = reinterpret_cast<const char*>(&id);
  expected.insert(expected.end(), idBytes, idBytes + 8);
  // After the id come two zero bytes, the time 60 in eight bytes and the count 3 in four, both
  // with the high byte first. The id itself is compared in the byte order it has in memory.
  for (char x : {0, 0, 0, 0, 0, 0, 0, 0, 0, 60, 0, 0, 0, 3}) expected.push_back(x);
  EXPECT_EQ(test::written(empty), expected);
  EXPECT_EQ(h->backtraceRoot, nullptr);  // not built for the empty form

  // Now the compare tree has a child for b, so the backtrace is built and must give the same bytes
  // as writing it directly against that child.
  child(open, m.b, 0, 0, col.pool, 0);
  CharVectorDataWriter compared(nullptr, nullptr);
  h->writeBacktrace(compared, open, 0, false);
  ASSERT_NE(h->backtraceRoot, nullptr);
  CharVectorDataWriter direct(nullptr, nullptr);
  h->backtraceRoot->writeView(direct, 0, open->getFirstChild(), 0, 0, 0, nullptr, false, false, false);
  EXPECT_EQ(test::written(compared), test::written(direct));

  CharVectorDataWriter whole(nullptr, nullptr);
  h->writeBacktrace(whole, nullptr, 0, true);
  CharVectorDataWriter directWhole(nullptr, nullptr);
  h->backtraceRoot->writeView(directWhole, 0, nullptr, 0, 0, -1, nullptr, false, false, false);
  EXPECT_EQ(test::written(whole), test::written(directWhole));

  // Released: the backtrace nodes go back to the pool, the records onto the
  // free list, from which they are taken again cleared.
  Hotspot* other = col.of(m.a);
  // Taken before the release so that only the nodes it returns are counted. The hot spot of a
  // never had a backtrace built, so it adds none.
  int pooled = col.pool.count;
  releaseHotspots(col.map, col.freeList);
  EXPECT_EQ(col.pool.count, pooled + 2);  // b and its caller a
  EXPECT_EQ(col.map.count(), 0);
  std::vector<Hotspot*> free;
  for (Hotspot* x = col.freeList; x != nullptr; x = x->nextFree) free.push_back(x);
  std::sort(free.begin(), free.end());
  std::vector<Hotspot*> both{h, other};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(free, both);
  Hotspot* reused = takeHotspot(col.freeList);
  // One record has been taken, so the list head is now the other of the two, and the reused record
  // must be the one that is not the head.
  EXPECT_EQ(reused, free[0] == col.freeList ? free[1] : free[0]);
  EXPECT_EQ(reused->backtraceRoot, nullptr);
  EXPECT_EQ(reused->method, nullptr);
  EXPECT_EQ(reused->time, 0);
  // Put back by hand, since the Collection deletes just the records it finds in its map or on its
  // free list.
  reused->nextFree = col.freeList;
  col.freeList = reused;
  open->recycle(&col.pool);
  root->recycle(&col.pool);
}

TEST(Hotspots, SortsByDescendingTimeAndTiesByMethod) {
  Methods m;
  Hotspot x, y, z, w;
  x.method = m.c;
  x.time = 5;
  y.method = m.a;
  y.time = 5;
  z.method = m.b;
  z.time = 9;
  w.method = m.b;
  w.time = -1;
  std::vector<Hotspot*> list{&w, &x, &z, &y};
  sortHotspotsByTime(list);
  // The order of the raw ids is not fixed by the test, so it is looked up: the method with the
  // smaller id comes first among equal times.
  const bool aFirst = rawId(m.a) < rawId(m.c);
  EXPECT_EQ(list, (std::vector<Hotspot*>{&z, aFirst ? &y : &x, aFirst ? &x : &y, &w}));
  EXPECT_TRUE(compareHotspotsByTime(&z, &x));
  EXPECT_FALSE(compareHotspotsByTime(&x, &y));
}

// ---- random trees against a plain reference ----

struct RandomTree {
  std::vector<CallStackTree*> nodes;  // creation order: parents before children
  CallStackTree* root;
};

// Consistent values: each time is its own share plus the children's; with
// inclusive, counts likewise.
RandomTree randomTree(std::mt19937& rng, int n, const std::vector<MethodDesc*>& methods, CallStackTreePool& pool,
                      bool inclusive) {
  RandomTree t;
  t.root = pool.newNode();
  t.nodes.push_back(t.root);
  // 0 and 65530 become the same line in a backtrace, so callers of one method that differ only in
  // these two must be merged.
  const std::uint16_t lines[] = {0, 1, 65530};
  for (int i = 0; i < n; ++i) {
    CallStackTree* parent = t.nodes[rng() % t.nodes.size()];
    CallStackTree* c = parent->addChild(methods[rng() % methods.size()], lines[rng() % 3], &pool);
    c->time = static_cast<std::int64_t>(rng() % 100);
    c->count = rng() % 5;
    t.nodes.push_back(c);
  }
  // Runs backwards from the last node to index 1. Children stand after their parents, so a node's
  // values are complete before they are added to its parent; the root at index 0 has no parent and
  // is left out.
  for (std::size_t i = t.nodes.size(); i-- > 1;) {
    CallStackTree* c = t.nodes[i];
    c->parent->time.add(c->time);
    if (inclusive) c->parent->count.add(c->count);
  }
  return t;
}

bool isFiltered(const MethodDesc* m) { return treemethods::treeFilterState(m, false) != 0; }

// With through set, a filtered child is replaced by the sum of what lies below it, to any depth of
// filtered nodes. Its own share therefore stays with n when the result is subtracted from n's
// time.
std::int64_t refChildTime(const CallStackTree* n, bool through) {
  std::int64_t s = 0;
  for (const CallStackTree* c = n->getFirstChild(); c != nullptr; c = c->getNextSibling())
    s += through && isFiltered(c->method) ? refChildTime(c, through) : c->time.get();
  return s;
}
std::uint32_t refChildCount(const CallStackTree* n, bool through) {
  std::uint32_t s = 0;
  for (const CallStackTree* c = n->getFirstChild(); c != nullptr; c = c->getNextSibling())
    s += through && isFiltered(c->method) ? refChildCount(c, through) : c->count.get();
  return s;
}

// Nodes that get no hot spot: the four pseudo-class kinds in every mode, and filtered methods when
// they are looked through, unless they hang directly below the root. A skipped pseudo-class node
// still counts as a child, so its time is taken from its caller and shows up in no hot spot.
bool refSkipped(const CallStackTree* n, const CallStackTree* root, bool skipFiltered) {
  int kind = treemethods::classKind(n->method);
  return (skipFiltered && n->parent != root && isFiltered(n->method)) || kind == 81 || kind == 50 ||
         kind == 51 || kind == 53;
}

// True when an outer invocation of the same method has a hot spot of its own to count towards;
// skipped ancestors do not qualify. n must lie below root, otherwise the walk never meets its end.
bool refNested(const CallStackTree* n, const CallStackTree* root, bool skipFiltered) {
  for (const CallStackTree* a = n->parent; a != root; a = a->parent)
    if (a->method == n->method && !refSkipped(a, root, skipFiltered)) return true;
  return false;
}

using Key = std::pair<const MethodDesc*, std::uint16_t>;
using PathValues = std::map<std::vector<Key>, std::pair<std::int64_t, std::uint32_t>>;

// The paths of a backtrace below its root with their values.
void flatten(const CallStackTree* n, std::vector<Key>& path, PathValues& out) {
  for (const CallStackTree* c = n->getFirstChild(); c != nullptr; c = c->getNextSibling()) {
    path.push_back({c->method, c->line});
    // Plain assignment: if a backtrace had two siblings with the same method and line, one would
    // overwrite the other and the comparison would fail, so this also checks that callers are
    // merged.
    out[path] = {c->time, c->count};
    flatten(c, path, out);
    path.pop_back();
  }
}

TEST(Hotspots, RandomTreesMatchAPlainReference) {
  Methods m;
  const std::vector<MethodDesc*> methods{m.a, m.b, m.c, m.filtered, m.unrecorded, m.annotation, nullptr};
  std::mt19937 rng(7);
  for (int round = 0; round < 48; ++round) {
    // The three low bits of round select the mode, so 48 rounds run each of the 8 combinations six
    // times. Round 5, for example, is total time with plain counts and filtered methods looked
    // through.
    const bool totalTime = (round & 1) != 0;
    const bool inclusive = (round & 2) != 0;
    const bool skipFiltered = (round & 4) != 0;
    Collection col;
    RandomTree t = randomTree(rng, 300, methods, col.pool, inclusive);
    col.run(t.root, totalTime, inclusive, skipFiltered);

    std::map<const MethodDesc*, std::pair<std::int64_t, std::uint32_t>> expected;
    std::int64_t totalSelf = 0;
    for (std::size_t i = 1; i < t.nodes.size(); ++i) {
      const CallStackTree* n = t.nodes[i];
      if (refSkipped(n, t.root, skipFiltered)) continue;
      auto& e = expected[n->method];
      const std::int64_t self = n->time - refChildTime(n, skipFiltered);
      // Added before the nesting test, so totalSelfTime covers nested invocations too and does not
      // depend on the time mode.
      totalSelf += self;
      const bool nested = totalTime && refNested(n, t.root, skipFiltered);
      if (!nested) e.first += totalTime ? n->time.get() : self;
      // A nested invocation never adds its time again, but its count is dropped only when counts
      // are inclusive, since the outer count then contains it.
      if (nested && inclusive) continue;
      e.second += n->count - (inclusive && !totalTime ? refChildCount(n, skipFiltered) : 0u);
    }
    ASSERT_EQ(col.map.count(), static_cast<std::int32_t>(expected.size())) << round;
    for (const auto& e : expected) {
      const Hotspot* h = col.of(e.first);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->time, e.second.first) << round;
      EXPECT_EQ(h->count, e.second.second) << round;
    }
    EXPECT_EQ(col.visitor.totalSelfTime, totalSelf) << round;

    // Backtraces: each node of the method adds its value along its callers.
    for (MethodDesc* hm : {m.a, m.b, m.filtered}) {
      Hotspot* h = col.of(hm);
      if (h == nullptr) continue;
      h->buildBacktrace(nullptr);
      PathValues want;
      for (std::size_t i = 1; i < t.nodes.size(); ++i) {
        const CallStackTree* n = t.nodes[i];
        if (n->method != hm || (skipFiltered && n->parent != t.root && isFiltered(n->method))) continue;
        std::int64_t v;
        std::uint32_t c;
        if (totalTime) {
          std::int64_t nestedTime = 0;
          std::uint32_t nestedCount = 0;
          // Invocations of the method nested directly below n.
          std::function<void(const CallStackTree*)> below = [&](const CallStackTree* x) {
            for (const CallStackTree* k = x->getFirstChild(); k != nullptr; k = k->getNextSibling()) {
              // Stops at the nearest invocation on each path, because its time already contains
              // deeper ones. With a nested as 100, 60 and 20, the outer one loses 60, not 80.
              if (k->method == hm) {
                nestedTime += k->time;
                nestedCount += k->count;
              } else {
                below(k);
              }
            }
          };
          below(n);
          v = n->time - nestedTime;
          c = inclusive ? n->count - nestedCount : n->count.get();
        } else {
          v = n->time - refChildTime(n, skipFiltered);
          c = n->count - (inclusive ? refChildCount(n, skipFiltered) : 0u);
        }
        std::vector<Key> path;
        for (const CallStackTree* a = n->parent; a != nullptr; a = a->parent) {
          // The direct caller is always recorded, even if it is the root or a placeholder without
          // a method. Beyond it, either of the two ends the path.
          if (a != n->parent && (a == t.root || a->method == nullptr)) break;
          path.push_back({a == t.root ? nullptr : a->method, a->line >= 65031 ? std::uint16_t{0} : a->line});
          // Each prefix of the path gets the node's value, so nodes that share their first callers
          // add up there and separate further out.
          auto& w = want[path];
          w.first += v;
          w.second += c;
          if (a == t.root) break;
        }
      }
      PathValues got;
      std::vector<Key> path;
      flatten(h->backtraceRoot, path, got);
      EXPECT_EQ(got, want) << round;
      EXPECT_EQ(h->backtraceRoot->time.get(), h->time);
      // In this mode each node of the method hands its self time to exactly one direct caller, so
      // nothing is lost or counted twice.
      if (!totalTime && !skipFiltered) {
        // Direct callers sum to the hot spot exactly.
        std::int64_t direct = 0;
        for (const CallStackTree* k = h->backtraceRoot->getFirstChild(); k != nullptr; k = k->getNextSibling())
          direct += k->time;
        EXPECT_EQ(direct, h->time) << round;
      }
    }
    t.root->recycle(&col.pool);
  }
}

// A chain of 200000 alternating calls of a and b with c at the end. Collecting, building, writing,
// counting and recycling must all cope with this depth; the recursive helpers shape and flatten
// are not used here for that reason.
TEST(Hotspots, DeepTreesDoNotOverflowTheStack) {
  Methods m;
  Collection col;
  CallStackTree* root = col.pool.newNode();
  CallStackTree* n = root;
  const int depth = 200000;
  for (int i = 0; i < depth; ++i) {
    n = n->addChild(i % 2 == 0 ? m.a : m.b, 0, &col.pool);
    // Times fall by 1 at each level, from 200001 to 2, and c takes the last 1. In total-time mode
    // just the outermost invocation counts, hence depth + 1 for a and depth for b.
    n->time = depth - i + 1;
  }
  n = n->addChild(m.c, 0, &col.pool);
  n->time = 1;
  col.run(root, true);
  EXPECT_EQ(col.of(m.a)->time, depth + 1);
  EXPECT_EQ(col.of(m.b)->time, depth);
  EXPECT_EQ(col.of(m.c)->time, 1);
  Hotspot* h = col.of(m.c);
  CharVectorDataWriter w(nullptr, nullptr);
  h->writeBacktrace(w, nullptr, 0, true);
  // c itself plus its 200000 callers; the root is not a direct caller of c and gets no node.
  EXPECT_EQ(test::countNodes(h->backtraceRoot), depth + 1);
  EXPECT_GT(test::written(w).size(), static_cast<std::size_t>(depth) * 10);
  root->recycle(&col.pool);
}

} // namespace
} // namespace mervolant
