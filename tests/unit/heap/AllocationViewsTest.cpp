// The allocation views of the heap part on trees of known content: the
// allocation tree and its remembered base tree, the request-contract
// breaches, the hot-spot list with its limit and filter, and the classes of
// a selection in tree mode 3.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HeapTestSupport.h"
#include "cpu/RawId.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"

namespace mervolant {
namespace {

using test::HeapSession;
using test::readView;
using test::skipDescriptors;
using test::ViewNode;
using test::readerOver;
using test::written;

// The request block of an allocation-tree request.
struct Block {
  std::int32_t fileNumber = 0;
  bool recompute = true;
  bool independent = false;
  std::int32_t aggregation = 0;
  std::int32_t kind = 1;
  void write(DataWriter& w) const {
    w.writeInt(fileNumber);
    w.writeByte(recompute ? 1 : 0);
    w.writeByte(independent ? 1 : 0);
    w.writeInt(aggregation);
    w.writeInt(kind);
    w.writeByte(0);   // no expansion tree
    w.writeShort(0);  // no selected path
    w.writeByte(0);   // keep the collected tree
    w.writeInt(0);    // class selection: no entries,
    w.writeString("");  // no prefix,
    w.writeByte(0);
    w.writeInt(0);  // node selection: no special entries,
    w.writeInt(0);  // no method ids
    w.writeInt(0);  // removal: no paths,
    w.writeInt(0);  // no ids
  }
};

class ViewsTest : public ::testing::Test {
 protected:
  explicit ViewsTest(int mode = 2) : s(mode) {}
  void SetUp() override {
    a = s.klass("com.acme.A");
    run = s.method(a, "run");
    make = s.method(a, "make");
    other = s.method(a, "other");
    test::addAllocations(s.heap->_liveTree, &s.heap->_pool, {{run, 1}, {make, 2}}, 10, 16);
    test::addAllocations(s.heap->_liveTree, &s.heap->_pool, {{run, 1}, {other, 3}}, 20, 8);
  }
  std::vector<char> treeRequest(const Block& b) {
    return written([&](DataWriter& w) {
      b.write(w);
      w.writeShort(0);      // the view root is the tree
      w.writeInt(10000);    // no depth limit
      w.writeByte(0);       // the default view filter
    });
  }
  ViewNode askTree(const Block& b, std::int32_t* elapsed = nullptr) {
    std::vector<char> payload = treeRequest(b);
    auto in = readerOver(payload);
    std::vector<char> answer = written([&](DataWriter& w) { s.heap->handleAllocationTreeRequest(&w, in.get()); });
    auto r = readerOver(answer);
    ViewNode root = readView(*r);
    EXPECT_EQ(r->readInt(), 0) << "no node was redirected";
    EXPECT_EQ(r->readInt(), 0) << "no selected path";
    const std::int32_t e = r->readInt();
    if (elapsed != nullptr) *elapsed = e;
    skipDescriptors(*r);
    EXPECT_FALSE(r->isFailed());
    EXPECT_EQ(r->available(), 0);
    return root;
  }

  HeapSession s;
  ClassData* a = nullptr;
  MethodDesc* run = nullptr;
  MethodDesc* make = nullptr;
  MethodDesc* other = nullptr;
};

TEST_F(ViewsTest, TreeRequestShowsInclusiveValuesAndLaterRequestsReuseTheBase) {
  std::int32_t elapsed = -2;
  Block first;
  first.recompute = false;  // a first request has no base to reuse: it builds one
  ViewNode root = askTree(first, &elapsed);
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0].method, rawId(run));
  EXPECT_EQ(root.children[0].time, 320);
  EXPECT_EQ(root.children[0].count, 30);
  EXPECT_GE(elapsed, 0) << "recomputed";
  // The live tree changes; a request without recompute keeps the base tree.
  test::addAllocations(s.heap->_liveTree, &s.heap->_pool, {{run, 1}}, 5, 4);
  Block again;
  again.recompute = false;
  ViewNode kept = askTree(again, &elapsed);
  EXPECT_EQ(kept.children[0].count, 30);
  EXPECT_EQ(elapsed, -1);
  Block fresh;
  ViewNode rebuilt = askTree(fresh);
  EXPECT_EQ(rebuilt.children[0].count, 35);
  EXPECT_EQ(s.heap->currentViewTree(), s.heap->_transmittedTree);
  EXPECT_NE(s.heap->currentViewTree(), nullptr);
}

TEST_F(ViewsTest, RequestsOutsideTheContractAreAnsweredEmpty) {
  // A sub-tree before any tree was sent.
  std::vector<char> sub = written([](DataWriter& w) {
    w.writeInt(-1);
    w.writeInt(0);
    w.writeShort(0);
  });
  auto in = readerOver(sub);
  std::vector<char> answer = written([&](DataWriter& w) { s.heap->handleTransmittedSubTreeRequest(&w, in.get()); });
  EXPECT_EQ(answer, std::vector<char>{0});
  // A backtrace of no levels writes nothing at all.
  std::vector<char> none = written([](DataWriter& w) {
    w.writeInt(-1);
    w.writeInt(0);
    w.writeShort(0);
  });
  auto in2 = readerOver(none);
  EXPECT_TRUE(written([&](DataWriter& w) { s.heap->handleHotspotBacktraceRequest(&w, in2.get()); }).empty());
  // An independent hot-spot request: no hot spots, and nothing remembered.
  Block b;
  b.independent = true;
  std::vector<char> hot = written([&](DataWriter& w) {
    b.write(w);
    w.writeShort(0);
    w.writeByte(0);
    w.writeByte(0);
    w.writeInt(10);
    w.writeByte(0);
    w.writeByte(0);  // filters: no ignore case,
    w.writeInt(0);   // no entries
  });
  auto in3 = readerOver(hot);
  std::vector<char> hotAnswer = written([&](DataWriter& w) { s.heap->handleAllocationHotspotsRequest(&w, in3.get()); });
  auto r = readerOver(hotAnswer);
  EXPECT_EQ(r->readByte(), 0);
  EXPECT_EQ(r->readInt(), 0);
  EXPECT_EQ(r->readLong(), 0);
  EXPECT_EQ(s.heap->_transmittedTree, nullptr);
}

class HotspotsTest : public ViewsTest {};

TEST_F(HotspotsTest, LimitCountsOnlyTheHotSpotsThatPassTheFilter) {
  // Eight methods of classes C1..C8 allocate 8, 7, ..., 1 objects of 100 bytes.
  std::vector<MethodDesc*> methods;
  CallStackTree* root = s.heap->_liveTree;
  root->firstChild.load()->recycle(&s.heap->_pool);
  root->firstChild.store(nullptr);
  for (int i = 1; i <= 8; ++i) {
    std::string cls = "com.hot.C" + std::to_string(i);
    MethodDesc* m = s.method(s.klass(cls.c_str()), "alloc");
    methods.push_back(m);
    test::addAllocations(root, &s.heap->_pool, {{m, 0}}, static_cast<std::uint32_t>(9 - i), 100);
  }
  Block b;
  std::vector<char> payload = written([&](DataWriter& w) {
    b.write(w);
    w.writeShort(0);
    w.writeByte(0);  // not recursion once
    w.writeByte(0);
    w.writeInt(5);   // limit 5
    w.writeByte(0);  // not all expanded
    w.writeByte(0);
    w.writeInt(2);   // the two hottest classes are excluded
    w.writeString("!com.hot.C1");
    w.writeString("!com.hot.C2");
  });
  auto in = readerOver(payload);
  std::vector<char> answer = written([&](DataWriter& w) { s.heap->handleAllocationHotspotsRequest(&w, in.get()); });
  auto r = readerOver(answer);
  ASSERT_EQ(r->readByte(), 1);
  std::vector<std::uint64_t> listed;
  for (;;) {
    const int b1 = r->readByte();
    if (b1 == 0) break;
    ASSERT_EQ(b1, 1);
    ASSERT_EQ(r->readByte(), 2) << "a collapsed backtrace";
    ASSERT_EQ(r->readByte(), 0);
    listed.push_back(static_cast<std::uint64_t>(r->readRawLong()));
    r->readShort();
    r->readLong();
    r->readInt();
  }
  r->readRawLong();
  r->readShort();
  r->readLong();
  r->readInt();
  EXPECT_EQ(r->readInt(), 0);
  EXPECT_EQ(r->readLong(), 3600) << "the bytes of the whole tree";
  std::vector<std::uint64_t> expected;
  for (int i = 2; i < 7; ++i) expected.push_back(rawId(methods[static_cast<std::size_t>(i)]));
  EXPECT_EQ(listed, expected);
}

class SelectionTest : public ViewsTest {
 protected:
  SelectionTest() : ViewsTest(3) {}
  void SetUp() override {
    ViewsTest::SetUp();
    // The record trees hold the same paths as the live tree: A allocates at
    // run/make and run/other, int[] at run/make.
    AllocationRecord* ofA = s.heap->getClassRecord(a, SET_RECORDED_LIVE);
    test::addAllocations(ofA->tree, &s.heap->_pool, {{run, 1}, {make, 2}}, 6, 16);
    test::addAllocations(ofA->tree, &s.heap->_pool, {{run, 1}, {other, 3}}, 20, 8);
    AllocationRecord* ints = s.heap->typeRecord(SET_RECORDED_LIVE, 8);
    test::addAllocations(ints->tree, &s.heap->_pool, {{run, 1}, {make, 2}}, 4, 16);
    // A class that allocated nothing below the selection.
    b = s.klass("com.acme.B");
    test::addAllocations(s.heap->getClassRecord(b, SET_RECORDED_LIVE)->tree, &s.heap->_pool, {{other, 9}}, 3, 8);
  }
  // Command 112 with node paths (method, line) selected and removed.
  std::map<std::uint64_t, std::pair<std::int64_t, std::int64_t>> classesOf(
      bool inclusive, const std::vector<std::vector<std::pair<MethodDesc*, int>>>& selected,
      const std::vector<std::vector<std::pair<MethodDesc*, int>>>& removed) {
    std::vector<char> payload = written([&](DataWriter& w) {
      w.writeInt(0);
      w.writeInt(1);  // call-tree nodes
      w.writeByte(0);
      w.writeInt(0);
      w.writeInt(1);  // live objects
      w.writeByte(inclusive ? 1 : 0);
      w.writeInt(0);
      w.writeInt(0);
      w.writeInt(static_cast<std::int32_t>(removed.size()));
      for (const auto& path : removed) {
        w.writeInt(static_cast<std::int32_t>(path.size()));
        for (const auto& level : path) {
          w.writeRawLong(static_cast<std::int64_t>(rawId(level.first)));
          w.writeShort(level.second);
        }
      }
      w.writeInt(0);
      w.writeShort(0);  // the sub-root is the root
      w.writeByte(0);   // the default view filter
      w.writeByte(1);   // the list form
      for (const auto& path : selected) {
        w.writeByte(1);
        w.writeShort(static_cast<int>(path.size()));
        for (const auto& level : path) {
          w.writeRawLong(static_cast<std::int64_t>(rawId(level.first)));
          w.writeShort(level.second);
        }
      }
      w.writeByte(0);
      w.writeInt(0);
      w.writeString("");
      w.writeByte(0);
    });
    auto in = readerOver(payload);
    std::vector<char> answer = written([&](DataWriter& w) { s.heap->handleSelectionClassesRequest(&w, in.get()); });
    auto r = readerOver(answer);
    std::map<std::uint64_t, std::pair<std::int64_t, std::int64_t>> lines;
    while (r->readByte() == 1) {
      const int code = r->readShort() & 0xFFFF;
      std::uint64_t id = static_cast<std::uint64_t>(r->readRawLong());
      if (id == 0) id = static_cast<std::uint64_t>(code);
      const std::int64_t count = r->readLong();
      lines[id] = {count, r->readLong()};
    }
    skipDescriptors(*r);
    EXPECT_FALSE(r->isFailed());
    EXPECT_EQ(r->available(), 0);
    return lines;
  }
  ClassData* b = nullptr;
};

TEST_F(SelectionTest, InclusiveExclusiveAndRemovedSelectionsCountEachObjectOnce) {
  using Lines = std::map<std::uint64_t, std::pair<std::int64_t, std::int64_t>>;
  // A node and its descendant, inclusive: the descendant's objects once.
  EXPECT_EQ(classesOf(true, {{{run, 1}}, {{run, 1}, {make, 2}}}, {}),
            (Lines{{rawId(a), {26, 256}}, {8, {4, 64}}}));
  // A removed node below the selection takes its whole subtree off.
  EXPECT_EQ(classesOf(true, {{{run, 1}}}, {{{run, 1}, {other, 3}}}), (Lines{{rawId(a), {6, 96}}, {8, {4, 64}}}));
  // A removed node outside every selected subtree changes nothing.
  EXPECT_EQ(classesOf(true, {{{run, 1}, {make, 2}}}, {{{run, 1}, {other, 3}}}),
            (Lines{{rawId(a), {6, 96}}, {8, {4, 64}}}));
  // Not inclusive: the objects allocated at the node itself only (none at run).
  EXPECT_EQ(classesOf(false, {{{run, 1}}}, {}), Lines{});
  EXPECT_EQ(classesOf(false, {{{run, 1}, {other, 3}}}, {}), (Lines{{rawId(a), {20, 160}}}));
  // A path that leads nowhere selects nothing.
  EXPECT_EQ(classesOf(true, {{{other, 9}}}, {}), Lines{});
}

} // namespace
} // namespace mervolant
