/*
 * Compares the eleven numbers that writeQuickInfo sends for a selected call tree node with values
 * worked out another way. pathOf turns a node into request bytes, quickInfo passes them to
 * writeQuickInfo and decodes the reply, and naive computes the same array straight from the tree.
 * The random test uses naive as its reference, while the two tests after it use small trees whose
 * results can be added up by hand. The trees live in a CallStackTreePool and are recycled into it
 * before the pool goes out of scope.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/QuickInfo.h"
#include "cpu/RawId.h"
#include "cpu/TreeWalk.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"
#include "cpu/TreeTestSupport.h"

namespace mervolant {
namespace {

using test::fakeMethod;
using Info = std::array<std::int64_t, 11>;

// The path of a node below root in the request form.
std::vector<char> pathOf(const CallStackTree* node) {
  std::vector<const CallStackTree*> levels;
  // The climb stops at the node without a parent, so the root is left out and a path for the root
  // itself has zero levels. Levels are collected from the selected node upwards and must be
  // written in reverse, since the request starts below the root.
  for (const CallStackTree* n = node; n->parent != nullptr; n = n->parent) levels.push_back(n);
  CharVectorDataWriter w(nullptr, nullptr);
  w.writeShort(static_cast<std::int16_t>(levels.size()));
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    writeRawId(w, rawId((*it)->method));
    w.writeShort(static_cast<std::int16_t>((*it)->line));
  }
  return test::written(w);
}

Info quickInfo(CallStackTree* root, bool inclusive, const std::vector<char>& path) {
  ByteArrayDataReader r(path.data(), static_cast<int>(path.size()));
  CharVectorDataWriter w(nullptr, nullptr);
  writeQuickInfo(root, inclusive, r, w);
  std::vector<char> bytes = test::written(w);
  // Eleven longs of 8 bytes make 88. The check is an EXPECT because gtest's ASSERT macros need a
  // function that returns void.
  EXPECT_EQ(bytes.size(), 88u);
  ByteArrayDataReader in(bytes.data(), static_cast<int>(bytes.size()));
  Info out{};
  for (auto& v : out) v = in.readLong();
  return out;
}

std::int64_t childTimes(const CallStackTree* n) {
  std::int64_t t = 0;
  for (const CallStackTree* c = n->getFirstChild(); c != nullptr; c = c->getNextSibling()) t += c->time.get();
  return t;
}

std::int64_t childCounts(const CallStackTree* n) {
  std::int64_t t = 0;
  for (const CallStackTree* c = n->getFirstChild(); c != nullptr; c = c->getNextSibling()) t += c->count.get();
  return t;
}

bool hasAncestorOf(const CallStackTree* n, const MethodDesc* m) {
  // Starting at the parent keeps a node from being its own ancestor, so a call without recursion
  // still counts as outermost.
  for (const CallStackTree* p = n->parent; p != nullptr; p = p->parent) {
    if (p->method == m) return true;
  }
  return false;
}

bool isIn(const CallStackTree* n, const CallStackTree* top) {
  // Starting at the node itself makes the selected node part of its own subtree.
  for (const CallStackTree* p = n; p != nullptr; p = p->parent) {
    if (p == top) return true;
  }
  return false;
}

// The eleven values from their definitions, node by node.
Info naive(CallStackTree* root, const CallStackTree* sel, bool inclusive) {
  const MethodDesc* m = sel->method;
  Info v{};
  v[0] = sel->count.get();
  // An inclusive count also covers the direct children, so they are taken off: a count of 5 over
  // children with 2 and 1 leaves 2.
  v[1] = inclusive ? sel->count.get() - childCounts(sel) : sel->count.get();
  v[2] = sel->time.get() - childTimes(sel);
  v[3] = sel->time.get();
  forEachPreOrder(root, [&](CallStackTree* n) {
    if (n->method != m) return;
    const bool inside = isIn(n, sel);
    const bool outermost = !hasAncestorOf(n, m);
    const std::int64_t self = n->time.get() - childTimes(n);
    const std::int64_t selfCount = inclusive ? n->count.get() - childCounts(n) : n->count.get();
    if (inclusive) {
      // A nested call's inclusive count is already contained in the selected node's, so adding it
      // here would count it twice.
      if (n == sel) v[4] = n->count.get();
      if (outermost) v[7] += n->count.get();
    } else {
      if (inside) v[4] += n->count.get();
      v[7] += n->count.get();
    }
    if (inside) {
      v[5] += selfCount;
      v[6] += self;
    }
    v[8] += selfCount;
    v[9] += self;
    // An outer invocation's time already contains that of the recursive calls below it, so only
    // outermost nodes are added.
    if (outermost) v[10] += n->time.get();
  });
  return v;
}

TEST(QuickInfo, RandomTreesWithRecursionMatchTheDefinitions) {
  int asked = 0;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    CallStackTreePool pool;
    CallStackTree* root = pool.newNode();
    // Few methods on many nodes: most methods occur below themselves.
    test::growRandomTree(root, 120, 4, seed, &pool);
    std::vector<CallStackTree*> nodes;
    forEachPreOrder(root, [&](CallStackTree* n) {
      if (n != root) nodes.push_back(n);
    });
    for (std::size_t i = 0; i < nodes.size(); i += 7) {
      CallStackTree* sel = nodes[i];
      // A path follows the first child of each (method, line), which may
      // leave the selected node's own path: such paths are not asked.
      std::vector<char> path = pathOf(sel);
      ByteArrayDataReader r(path.data(), static_cast<int>(path.size()));
      CallStackTree* found = root->findByPath(r);
      if (found == nullptr) continue;
      ++asked;
      for (bool inclusive : {true, false}) {
        EXPECT_EQ(quickInfo(root, inclusive, path), naive(root, found, inclusive))
            << "seed " << seed << " node " << i << " inclusive " << inclusive;
      }
    }
    root->recycle(&pool);
  }
  // Unresolved paths are skipped above, so without this lower bound the test could pass with
  // hardly anything compared.
  EXPECT_GT(asked, 300);
}

TEST(QuickInfo, RecursionCountsOnlyTheOutermostTotalTime) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* a = root->addChild(fakeMethod(1), 1, &pool);
  CallStackTree* b = a->addChild(fakeMethod(2), 2, &pool);
  CallStackTree* a2 = b->addChild(fakeMethod(1), 3, &pool);
  a->time = 100;
  a->count = 1;
  b->time = 70;
  b->count = 1;
  a2->time = 40;
  a2->count = 1;
  // The self times are 100 - 70 = 30 for a and 40 for a2, which has no children; the method's
  // total stays 100 because a2 runs inside a.
  const Info info = quickInfo(root, false, pathOf(a));
  EXPECT_EQ(info[10], 100);           // only the outermost invocation
  EXPECT_EQ(info[9], 30 + 40);        // every invocation's self time
  EXPECT_EQ(info[7], 2);              // both invocations counted
  EXPECT_EQ(info[2], 30);
  const Info inner = quickInfo(root, true, pathOf(a2));
  EXPECT_EQ(inner[10], 100);
  EXPECT_EQ(inner[6], 40);            // inside the inner call only
  EXPECT_EQ(inner[4], 1);
  EXPECT_EQ(inner[7], 1);             // outermost invocations only
  root->recycle(&pool);
}

TEST(QuickInfo, PathsThatDoNotResolveGiveElevenZeros) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* a = root->addChild(fakeMethod(1), 1, &pool);
  a->time = 5;
  CharVectorDataWriter w(nullptr, nullptr);
  w.writeShort(2);
  writeRawId(w, rawId(fakeMethod(1)));
  w.writeShort(1);
  writeRawId(w, rawId(fakeMethod(9)));  // no such child
  w.writeShort(0);
  const std::vector<char> missing = test::written(w);
  EXPECT_EQ(quickInfo(root, true, missing), Info{});
  EXPECT_EQ(quickInfo(nullptr, true, pathOf(a)), Info{});  // no stored view
  // Five bytes hold the two-byte level count and only the beginning of the first id.
  const std::vector<char> cut(missing.begin(), missing.begin() + 5);  // the request ends early
  EXPECT_EQ(quickInfo(root, true, cut), Info{});
  root->recycle(&pool);
}

} // namespace
} // namespace mervolant
