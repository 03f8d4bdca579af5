/*
 * Exercises the removal of call tree nodes named by method id or by a path of method and line.
 * Requests are applied in place with removeRequestedNodes, applied to a copy with
 * copyAndRemoveNodes, turned into id sets with collectRequestedNodeIds, and parsed from bytes with
 * readRemovalRequest. Results are compared as text built by shape or describe, and the growth of
 * the pool's count shows how many nodes were given back. Hand-made trees cover the special cases,
 * and a recursive reference covers random ones.
 */
#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/RawId.h"
#include "cpu/RemovalRequest.h"
#include "cpu/TreeTestSupport.h"

namespace mervolant {
namespace {

using test::describe;
using test::fakeMethod;

std::uint64_t idOf(int i) { return rawId(fakeMethod(i)); }

// "(method,time,count children...)" in list order, methods by number.
std::string shape(const CallStackTree* n) {
  // The id of fakeMethod(0) is subtracted so that methods print as small numbers. A node without a
  // method, such as the root, also prints 0.
  std::string s = "(" + std::to_string(n->method == nullptr ? 0 : rawId(n->method) - idOf(0)) + "," +
                  std::to_string(n->time.get()) + "," + std::to_string(n->count.get());
  for (const CallStackTree* c = n->getFirstChild(); c != nullptr; c = c->getNextSibling()) s += shape(c);
  return s + ")";
}

CallStackTree* child(CallStackTree* parent, int method, std::int64_t time, std::uint32_t count,
                     CallStackTreePool& pool, std::uint16_t line = 0) {
  // Time and count are set on this node alone and are not added to its ancestors. Trees built with
  // this helper therefore need parent values chosen to match by hand.
  CallStackTree* c = parent->addChild(fakeMethod(method), line, &pool);
  c->time = time;
  c->count = count;
  return c;
}

// root(100/10) -> [1](60/6) -> [2](40/4) -> [1](30/3)
//              -> [3](25/2) -> [1](5/1)
//              -> [3,line 7](15/2)
// (children are pushed at the front, so list order is the reverse of this)
struct Fixture {
  // Members are initialized in the order they are declared, so the pool has to come before the
  // root and each parent before its children. Moving a line up could use a node that does not
  // exist yet.
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* one = child(root, 1, 60, 6, pool);
  CallStackTree* two = child(one, 2, 40, 4, pool);
  CallStackTree* inner = child(two, 1, 30, 3, pool);
  CallStackTree* three = child(root, 3, 25, 2, pool);
  CallStackTree* underThree = child(three, 1, 5, 1, pool);
  CallStackTree* threeAt7 = child(root, 3, 15, 2, pool, 7);

  Fixture() {
    root->time = 100;
    root->count = 10;
  }
  // The destructor body runs before the members are destroyed, so the pool is still alive when the
  // nodes go back to it.
  ~Fixture() { root->recycle(&pool); }
};

TEST(NodeRemoval, RequestsTakeTheirNodesAndTheirValuesOutOfTheTree) {
  struct Case {
    const char* name;
    RemovalRequest request;
    bool subtractCounts;
    std::string expected;  // describe() with method, time, count
    int removedNodes;
  };
  // Tracing the removal of method 1: the root loses 60 and 5 and keeps 35, and node 3 loses 5 and
  // keeps 20. The nested 30 is not subtracted again, as it is part of the 60. With counts, the
  // root keeps 10 - 6 - 1 = 3. In the last case, ids go first: removing method 2 leaves the root
  // at 60/6, the path 1, 2 then finds nothing, and removing node 3 leaves 35/4.
  const Case cases[] = {
      // Method 1 at two depths of one branch: the outer node goes, its
      // ancestors lose its time once.
      {"method at two depths", {{idOf(1)}, {}}, false, "(0,35,10(3,15,2)(3,20,2))", 4},
      {"method with counts", {{idOf(1)}, {}}, true, "(0,35,3(3,15,2)(3,20,1))", 4},
      {"missing last level", {{}, {{{idOf(1), 0}, {idOf(9), 0}}}}, true,
       "(0,100,10(3,15,2)(3,25,2(1,5,1))(1,60,6(2,40,4(1,30,3))))", 0},
      {"empty path is the root", {{}, {{}}}, true, "(0,100,10(3,15,2)(3,25,2(1,5,1))(1,60,6(2,40,4(1,30,3))))",
       0},
      {"path by line", {{}, {{{idOf(3), 7}}}}, true, "(0,85,8(3,25,2(1,5,1))(1,60,6(2,40,4(1,30,3))))", 1},
      {"deep path", {{}, {{{idOf(1), 0}, {idOf(2), 0}}}}, false,
       "(0,60,10(3,15,2)(3,25,2(1,5,1))(1,20,6))", 2},
      {"ids, then paths through what is left", {{idOf(2)}, {{{idOf(1), 0}, {idOf(2), 0}}, {{idOf(3), 0}}}}, true,
       "(0,35,4(3,15,2)(1,20,2))", 4},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Removed nodes return to the pool together with their descendants, so the rise from this
    // value counts whole subtrees. Method 1 alone gives back four nodes.
    int pooled = f.pool.count;
    removeRequestedNodes(c.request, f.root, &f.pool, c.subtractCounts);
    EXPECT_EQ(shape(f.root), c.expected) << c.name;
    EXPECT_EQ(f.pool.count - pooled, c.removedNodes) << c.name;
  }
}

TEST(NodeRemoval, TheRootIsClampedAtZero) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  root->time = 10;
  root->count = 1;
  child(root, 4, 12, 3, pool);  // more than the root holds
  // Plain subtraction would leave the root at 10 - 12 = -2 for time and 1 - 3 for an unsigned
  // count.
  removeRequestedNodes({{idOf(4)}, {}}, root, &pool, true);
  EXPECT_EQ(root->time.get(), 0);
  EXPECT_EQ(root->count.get(), 0u);
  EXPECT_EQ(root->getFirstChild(), nullptr);
  root->recycle(&pool);
}

TEST(NodeRemoval, SiblingsInEveryPositionAreUnlinkedSafely) {
  // First, middle and last of a child list, by ids and by paths; the
  // traversal must not follow links that the pool has taken over.
  for (int pick = 0; pick < 3; ++pick) {
    for (bool byPath : {false, true}) {
      CallStackTreePool pool;
      CallStackTree* root = pool.newNode();
      for (int i = 0; i < 3; ++i) {
        CallStackTree* c = child(root, 10 + i, 10, 1, pool);
        child(c, 20, 5, 1, pool);
        // The root's time grows with its children and reaches 30, so removing one child must leave
        // 20 whatever its position.
        root->time.add(10);
      }
      // List order is 12, 11, 10.
      RemovalRequest r;
      // The list order is 12, 11, 10, so id 12 - pick is the element at index pick. The erase from
      // the expected list below depends on the same match.
      if (byPath) {
        r.paths.push_back({{idOf(12 - pick), 0}});
      } else {
        r.methodIds.push_back(idOf(12 - pick));
      }
      int pooled = pool.count;
      removeRequestedNodes(r, root, &pool, false);
      // The chosen child and the single node under it both go back.
      EXPECT_EQ(pool.count - pooled, 2);
      std::vector<int> left;
      for (CallStackTree* c = root->getFirstChild(); c != nullptr; c = c->getNextSibling()) {
        left.push_back(static_cast<int>(rawId(c->method) - idOf(0)));
        EXPECT_EQ(c->parent, root);
      }
      std::vector<int> want{12, 11, 10};
      want.erase(want.begin() + pick);
      EXPECT_EQ(left, want);
      EXPECT_EQ(root->time.get(), 20);
      root->recycle(&pool);
    }
  }
}

// The reference: the tree without the nodes of the given methods (the start
// node aside), each kept node's time less that of the removed outermost
// nodes below it.
std::string reference(const CallStackTree* n, const std::set<std::uint64_t>& ids, bool isRoot) {
  // The sum stops at the first removed node on a branch and takes its whole time. A removed 60
  // with a removed 30 inside it adds 60, not 90. The recursion reads the original times, so this
  // must run before the tree is changed.
  std::function<std::int64_t(const CallStackTree*)> removedBelow = [&](const CallStackTree* x) {
    std::int64_t s = 0;
    for (const CallStackTree* c = x->getFirstChild(); c != nullptr; c = c->getNextSibling())
      s += ids.count(rawId(c->method)) != 0 ? c->time.get() : removedBelow(c);
    return s;
  };
  std::int64_t t = n->time - removedBelow(n);
  // Only the root is clamped here; any other kept node would show a negative result as it is.
  if (isRoot && t < 0) t = 0;
  std::string s = "(" + std::to_string(n->method == nullptr ? 0 : rawId(n->method) - idOf(0)) + "," + std::to_string(t) +
                  "," + std::to_string(n->count.get());
  for (const CallStackTree* c = n->getFirstChild(); c != nullptr; c = c->getNextSibling())
    if (ids.count(rawId(c->method)) == 0) s += reference(c, ids, false);
  return s + ")";
}

TEST(NodeRemoval, RandomTreesMatchAPlainReference) {
  std::mt19937 rng(3);
  for (int round = 0; round < 40; ++round) {
    CallStackTreePool pool;
    CallStackTree* root = pool.newNode();
    test::growRandomTree(root, 400, 8, static_cast<std::uint32_t>(round), &pool);
    root->time = 100000;
    RemovalRequest r;
    std::set<std::uint64_t> ids;
    // One to three ids are drawn, and the same id may come up twice. The request keeps the
    // duplicate while the set drops it, so a repeated id must not subtract anything a second time.
    for (int i = 0; i < 1 + round % 3; ++i) {
      std::uint64_t id = idOf(static_cast<int>(rng() % 8));
      r.methodIds.push_back(id);
      ids.insert(id);
    }
    const std::string before = describe(root);
    // The expected text is made before any removal because reference works on the full tree.
    const std::string want = reference(root, ids, true);

    // A copy with the nodes removed leaves the source alone; its lists come
    // out reversed.
    CallStackTree* copy = copyAndRemoveNodes(r, root, &pool);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(describe(root), before) << round;

    const int total = test::countNodes(root);
    // Read after the copy was made, so nodes taken for the copy do not disturb the difference.
    int pooled = pool.count;
    removeRequestedNodes(r, root, &pool, false);
    std::string got = shape(root);
    EXPECT_EQ(got, want) << round;
    EXPECT_EQ(pool.count - pooled, total - test::countNodes(root)) << round;
    // The mask compares method, time and timing; counts are not part of this comparison. The copy
    // is described in reverse to undo the order in which its lists were built.
    EXPECT_EQ(describe(copy, CST_METHOD | CST_TIME | CST_TIMING, true), describe(root, CST_METHOD | CST_TIME | CST_TIMING))
        << round;
    copy->recycle(&pool);
    root->recycle(&pool);
  }
}

TEST(NodeRemoval, CopyOfAnEmptyRequestIsNull) {
  Fixture f;
  // A request without ids or paths gives null rather than a plain duplicate, so callers have to
  // test the result before using it.
  EXPECT_EQ(copyAndRemoveNodes(RemovalRequest{}, f.root, &f.pool), nullptr);
}

TEST(NodeRemoval, CollectsTheIdsOfRequestedNodesWithoutChangingTheTree) {
  Fixture f;
  const std::string before = describe(f.root);
  RemovalRequest r{{idOf(1)}, {{{idOf(3), 7}}, {{idOf(3), 9}}, {}}};
  IntHashSet own;
  // With a null map, the collected keys are the raw ids of the tree nodes themselves, not the ids
  // of their methods.
  collectRequestedNodeIds(r, f.root, own, nullptr);
  EXPECT_EQ(describe(f.root), before);
  std::set<std::int64_t> got;
  for (auto e = own.enumerator(); e.hasMoreElements();) got.insert(e.nextElement()->key);
  // The outer node of method 1 (not the one inside it), the one below 3, the path's node.
  std::set<std::int64_t> want{static_cast<std::int64_t>(rawId(f.one)), static_cast<std::int64_t>(rawId(f.underThree)),
                              static_cast<std::int64_t>(rawId(f.threeAt7))};
  EXPECT_EQ(got, want);

  // With an id map: the ids it lists; a node without an entry adds nothing.
  RemovalIdMap map;
  std::vector<std::int64_t> oneIds{7, 8};
  std::vector<std::int64_t> pathIds{9};
  // The map is given the addresses of the vectors, so they have to outlive its use.
  map.put(RemovalIdMap::keyOf(f.one), &oneIds);
  map.put(RemovalIdMap::keyOf(f.threeAt7), &pathIds);
  map.put(RemovalIdMap::keyOf(f.inner), &pathIds);
  IntHashSet mapped;
  collectRequestedNodeIds(r, f.root, mapped, &map);
  got.clear();
  for (auto e = mapped.enumerator(); e.hasMoreElements();) got.insert(e.nextElement()->key);
  EXPECT_EQ(got, (std::set<std::int64_t>{7, 8, 9}));
}

// The marker cannot itself be written as a count, but it leaves other values free, including the
// negative ones that the refusal test passes.
constexpr int kActual = INT32_MIN;  // write the real count

std::vector<char> requestBytes(const std::vector<std::vector<std::pair<std::uint64_t, int>>>& paths,
                               const std::vector<std::uint64_t>& ids, int pathCount = kActual,
                               int idCount = kActual) {
  CharVectorDataWriter w(nullptr, nullptr);
  // An overridden count changes only the number in front. The entries that follow are still the
  // real ones, which is how a count and its data are made to disagree.
  w.writeInt(pathCount != kActual ? pathCount : static_cast<int>(paths.size()));
  for (const auto& p : paths) {
    w.writeInt(static_cast<int>(p.size()));
    for (const auto& level : p) {
      w.writeId(level.first, 8);
      w.writeShort(level.second);
    }
  }
  w.writeInt(idCount != kActual ? idCount : static_cast<int>(ids.size()));
  for (std::uint64_t id : ids) w.writeId(id, 8);
  return test::written(w);
}

TEST(NodeRemoval, ReadsRequestsAndRefusesBadCounts) {
  RemovalRequest r{{1, 2, 3}, {{{4, 5}}}};  // replaced by every read
  std::vector<char> bytes = requestBytes({{{idOf(1), 3}, {idOf(2), 65530}}, {}}, {idOf(5), idOf(6)});
  ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
  readRemovalRequest(r, reader);
  EXPECT_FALSE(reader.isFailed());
  ASSERT_EQ(r.paths.size(), 2u);
  ASSERT_EQ(r.paths[0].size(), 2u);
  EXPECT_EQ(r.paths[0][0].methodId, idOf(1));
  EXPECT_EQ(r.paths[0][0].line, 3);
  EXPECT_EQ(r.paths[0][1].methodId, idOf(2));
  EXPECT_EQ(r.paths[0][1].line, 65530);
  EXPECT_TRUE(r.paths[1].empty());
  EXPECT_EQ(r.methodIds, (std::vector<std::uint64_t>{idOf(5), idOf(6)}));

  std::vector<char> none = requestBytes({}, {});
  ByteArrayDataReader noneReader(none.data(), static_cast<int>(none.size()));
  readRemovalRequest(r, noneReader);
  EXPECT_FALSE(noneReader.isFailed());
  EXPECT_TRUE(r.empty());

  struct Bad {
    const char* name;
    std::vector<char> bytes;
  };
  std::vector<char> truncated = requestBytes({}, {idOf(1)}, kActual, 3);
  std::vector<char> badLevels = requestBytes({}, {});
  // An empty request is two four-byte zeros. Counts are stored high byte first, so setting index 3
  // makes the path count 1, and the four bytes inserted after it become that path's level count.
  badLevels[3] = 1;  // one path ...
  badLevels.insert(badLevels.begin() + 4, {'\x80', 0, 0, 0});  // ... with a negative level count
  // Counts are refused when negative or when the data cannot hold them. For the huge id count,
  // 0x40000000 ids of 8 bytes come to 2^33, which is 0 in 32-bit arithmetic, so a size check has
  // to use a wider type.
  const Bad bad[] = {
      {"negative path count", requestBytes({}, {}, -5)},
      {"huge path count", requestBytes({}, {}, 0x7FFFFFFF)},
      {"negative level count", badLevels},
      {"huge id count", requestBytes({}, {idOf(1)}, kActual, 0x40000000)},
      {"ids cut short", truncated},
  };
  for (const Bad& b : bad) {
    // The request is filled again before each read, so finding it empty afterwards shows that the
    // failed read cleared it, including ids read before the data ran out.
    r = RemovalRequest{{1}, {{}}};
    ByteArrayDataReader badReader(b.bytes.data(), static_cast<int>(b.bytes.size()));
    readRemovalRequest(r, badReader);
    EXPECT_TRUE(badReader.isFailed()) << b.name;
    EXPECT_TRUE(r.empty()) << b.name;
  }
}

TEST(NodeRemoval, DeepTreesDoNotOverflowTheStack) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* n = root;
  // At this depth, a function that recursed once per level could exhaust the stack. shape and
  // reference do recurse that way, so this test checks single fields and node counts instead.
  const int depth = 200000;
  for (int i = 0; i < depth; ++i) {
    n = n->addChild(fakeMethod(i % 2), 0, &pool);
    n->time = 2;
  }
  root->time = 2;
  child(n, 5, 1, 1, pool);
  // By id at the bottom, and a copy with a removal near the top.
  RemovalRequest byId{{idOf(5)}, {}};
  removeRequestedNodes(byId, root, &pool, true);
  EXPECT_EQ(n->getFirstChild(), nullptr);
  EXPECT_EQ(root->time.get(), 1);
  EXPECT_EQ(root->count.get(), 0u);  // 0 less 1, clamped
  RemovalRequest top{{}, {{{idOf(0), 0}, {idOf(1), 0}}}};
  CallStackTree* copy = copyAndRemoveNodes(top, root, &pool);
  ASSERT_NE(copy, nullptr);
  // The path removes the second node of the chain with everything under it, leaving the root and
  // its first child. The source keeps the root and its 200000 chain nodes, the one at the bottom
  // having been removed before.
  EXPECT_EQ(test::countNodes(copy), 2);
  EXPECT_EQ(test::countNodes(root), depth + 1);
  copy->recycle(&pool);
  root->recycle(&pool);
}

} // namespace
} // namespace mervolant
