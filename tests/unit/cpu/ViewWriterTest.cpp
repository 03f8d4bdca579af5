#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "cpu/Annotations.h"
#include "cpu/CallStackTree.h"
#include "cpu/TreeTestSupport.h"

namespace mervolant {
namespace {

using test::fakeMethod;

int methodNumber(std::int64_t raw) {
  if (raw == 0) return 0;
  return static_cast<int>(raw - static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(fakeMethod(0))));
}

// A recursive decoder over the byte vector (test trees are small).
struct ViewDecoder {
  const std::vector<char>& b;
  std::size_t at = 0;
  bool withPayloadInts = false;

  int byte() { return static_cast<unsigned char>(b.at(at++)); }
  std::int64_t raw() {
    std::int64_t v;
    std::memcpy(&v, &b.at(at), 8);
    at += 8;
    return v;
  }
  std::int64_t be(int n) {
    std::int64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | byte();
    return v;
  }
  std::string node() {
    EXPECT_EQ(byte(), 1);
    std::string kids;
    bool cut = false;
    for (;;) {
      int x = static_cast<unsigned char>(b.at(at));
      if (x == 1) {
        kids += node();
      } else if (x == 2) {
        ++at;
        cut = true;
      } else {
        ++at;
        break;
      }
    }
    int m = methodNumber(raw());
    be(2);  // line
    be(8);  // time
    be(4);  // count
    std::string s = std::to_string(m);
    if (withPayloadInts) {
      std::int64_t n = be(4);
      for (std::int64_t i = 0; i < n; ++i) s += "p" + std::to_string(be(4));
    }
    if (!kids.empty()) s += "[" + kids + "]";
    if (cut) s += "!";
    return s + " ";
  }
};

std::string view(const CallStackTree* root, std::int64_t threshold, int perMille, int maxDepth) {
  CharVectorDataWriter w(nullptr, nullptr);
  root->writeView(w, threshold, nullptr, 0, perMille, maxDepth, nullptr, false, false, false);
  std::vector<char> bytes = test::written(w);
  ViewDecoder d{bytes};
  std::string s = d.node();
  EXPECT_EQ(d.at, bytes.size());
  return s;
}

CallStackTree* child(CallStackTree* n, int m, std::int64_t time, std::uint32_t count, CallStackTreePool* pool) {
  CallStackTree* c = n->addChild(fakeMethod(m), 0, pool);
  c->time = time;
  c->count = count;
  return c;
}

TEST(ViewWriter, NegativeThresholdsChooseUntimedChildren) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  root->time = 10;
  child(root, 3, 0, 0, &pool);  // no time, no calls
  child(root, 2, 0, 4, &pool);  // calls only
  child(root, 1, 10, 1, &pool);
  EXPECT_EQ(view(root, -1, 0, -1), "0[1 2 ] ");
  EXPECT_EQ(view(root, -10, 0, -1), "0[1 2 3 ] ");
  EXPECT_EQ(view(root, 5, 0, 12345), "0[1 ] ");
  root->recycle(&pool);
}

TEST(ViewWriter, SingleChildChainsKeepTheDepthAndBranchesAreCutAtDepthThree) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  root->time = 100;
  // A chain of single children, then a branching part four levels deep:
  // 6 has depth 0, 10 depth 1, 11 depth 2 and 12, at depth 3, is cut.
  CallStackTree* n = root;
  for (int i = 1; i <= 6; ++i) n = child(n, i, 100, 1, &pool);
  CallStackTree* level = n;
  for (int d = 0; d < 4; ++d) {
    child(level, 20 + d, 10, 1, &pool);
    level = child(level, 10 + d, 50, 1, &pool);
  }
  child(level, 30, 5, 1, &pool);
  child(level, 31, 5, 1, &pool);
  EXPECT_EQ(view(root, 0, 0, 0), "0[1[2[3[4[5[6[10[11[12! 22 ] 21 ] 20 ] ] ] ] ] ] ] ");
  root->recycle(&pool);
}

TEST(ViewWriter, ASmallShareIsCutWhenItHasQualifyingChildren) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  root->time = 1000;
  CallStackTree* big = child(root, 1, 900, 1, &pool);
  CallStackTree* small = child(root, 2, 40, 1, &pool);
  child(small, 3, 40, 1, &pool);
  child(big, 4, 900, 1, &pool);
  child(root, 5, 10, 1, &pool);  // small, but without children: no cut mark
  EXPECT_EQ(view(root, 0, 50, 5), "0[5 2! 1[4 ] ] ");
  root->recycle(&pool);
}

// The depth limit and share come from requests and the times from files:
// the widest limit and times whose thousandfold does not fit a long are cut
// as their values say (the sanitizer build fails on an overflow).
TEST(ViewWriter, WidestDepthAndLargestTimesDoNotOverflow) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  root->time = INT64_MAX;
  CallStackTree* big = child(root, 1, INT64_MAX / 2, 1, &pool);
  child(big, 3, 1, 1, &pool);
  CallStackTree* tiny = child(root, 2, 1, 1, &pool);
  child(tiny, 4, 1, 1, &pool);
  EXPECT_EQ(view(root, 0, 0, INT32_MAX), "0[2[4 ] 1[3 ] ] ");
  EXPECT_EQ(view(root, 0, 400, INT32_MAX), "0[2! 1[3 ] ] ");
  root->recycle(&pool);
}

TEST(ViewWriter, PayloadIdsOfAViewWithFieldsFirst) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* a = child(root, 1, 5, 1, &pool);
  child(root, 2, 5, 1, &pool);
  AnnotationMap map;
  map.put(AnnotationMap::keyOf(a), new AnnotationList{{0, 7}, {1, 9}, {0, 8}});
  map.put(AnnotationMap::keyOf(root), new AnnotationList{{0, 1}});  // never looked up for a root
  CharVectorDataWriter w(nullptr, nullptr);
  root->writeView(w, 0, nullptr, 0, 0, -1, &map, true, false, false);
  std::vector<char> b = test::written(w);
  // root: 1, fields(10); child 2: 1, fields, 0, int 0; child 1: 1, fields, 0, int 2, 7, 8; root: 0, int 0.
  ASSERT_EQ(b.size(), 11u + 16 + 24 + 5);
  std::size_t childA = 11 + 16;
  EXPECT_EQ(b[childA + 11], 0);
  EXPECT_EQ(b[childA + 15], 2);
  EXPECT_EQ(b[childA + 19], 7);
  EXPECT_EQ(b[childA + 23], 8);
  EXPECT_EQ(b[b.size() - 1], 0);
  clearAnnotationMap(map);
  root->recycle(&pool);
}

} // namespace
} // namespace mervolant
