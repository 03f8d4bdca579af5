// The heap walker's views of a dump's object sets on an allocation tree of
// known content: the cap of the hot-spot list, the nodes of a tree
// selection, and node values that name no node of the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "HeapTestSupport.h"
#include "cpu/RawId.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"

namespace mervolant {
namespace {

using test::HeapSession;
using test::readerOver;
using test::readView;
using test::skipDescriptors;
using test::ViewNode;
using test::written;

class DumpViewsTest : public ::testing::Test {
 protected:
  void SetUp() override { a = s.klass("com.acme.A"); }
  CallStackTree* root() { return s._heapdump->allocationRoot(); }
  CallStackTree* child(CallStackTree* parent, MethodDesc* m, int line) {
    return parent->findOrAddChild(m, static_cast<std::uint16_t>(line), &pool);
  }
  // int n, then per node id, long bytes, int objects.
  static void writeValues(DataWriter& w, const std::vector<std::pair<const CallStackTree*, std::int64_t>>& values) {
    w.writeInt(static_cast<std::int32_t>(values.size()));
    for (const auto& v : values) {
      w.writeRawLong(static_cast<std::int64_t>(rawId(v.first)));
      w.writeLong(v.second);
      w.writeInt(1);
    }
  }

  HeapSession s;
  CallStackTreePool pool;
  ClassData* a = nullptr;
};

TEST_F(DumpViewsTest, HotSpotListHoldsTheFirstHundredAndTheTotalOfAll) {
  std::vector<std::pair<const CallStackTree*, std::int64_t>> values;
  std::vector<MethodDesc*> methods;
  for (int i = 0; i < 150; ++i) {
    methods.push_back(s.method(a, ("m" + std::to_string(i)).c_str()));
    values.emplace_back(child(root(), methods.back(), 1), 10 + i);
  }
  auto payload = written([&](DataWriter& w) {
    writeValues(w, values);
    w.writeInt(0);   // level
    w.writeInt(0);   // node selection: no special entries,
    w.writeInt(0);   // no method ids
    w.writeByte(0);  // no climbing
    w.writeInt(1);   // the backtrace of one is shown
    w.writeRawLong(static_cast<std::int64_t>(rawId(methods[149])));
  });
  auto in = readerOver(payload);
  auto answer = written([&](DataWriter& w) { s._heapdump->handleAllocationHotspotsRequest(&w, in.get()); });
  auto r = readerOver(answer);
  ViewNode list = readView(*r);
  ASSERT_EQ(list.children.size(), 100u);
  EXPECT_EQ(list.children.front().method, rawId(methods[149])) << "the greatest first";
  EXPECT_EQ(list.children.front().time, 159);
  EXPECT_EQ(list.children.back().time, 60);
  EXPECT_TRUE(std::is_sorted(list.children.begin(), list.children.end(),
                             [](const ViewNode& x, const ViewNode& y) { return x.time > y.time; }));
  EXPECT_EQ(list.method, 0u);
  EXPECT_EQ(r->readInt(), 0) << "direct: no merge";
  std::int64_t total = 0;
  for (int i = 0; i < 150; ++i) total += 10 + i;
  EXPECT_EQ(r->readLong(), total);
  skipDescriptors(*r);
  EXPECT_FALSE(r->isFailed());
  EXPECT_EQ(r->available(), 0);

  // The backtrace of a listed hot spot, and none for an id it does not know.
  auto ask = [&](std::uint64_t id) {
    auto p = written([&](DataWriter& w) { w.writeRawLong(static_cast<std::int64_t>(id)); });
    auto q = readerOver(p);
    return written([&](DataWriter& w) { s._heapdump->handleHotspotBacktraceRequest(&w, q.get()); });
  };
  auto back = ask(rawId(methods[3]));
  auto rb = readerOver(back);
  EXPECT_EQ(readView(*rb).method, rawId(methods[3]));
  EXPECT_EQ(ask(0x1234), (std::vector<char>{0}));
}

TEST_F(DumpViewsTest, TreeSelectionNamesEachNodeOnceAndUnknownNodeIdsCountNothing) {
  MethodDesc* run = s.method(a, "run");
  MethodDesc* make = s.method(a, "make");
  MethodDesc* deep = s.method(a, "deep");
  CallStackTree* r1 = child(root(), run, 1);
  CallStackTree* m2 = child(r1, make, 2);
  CallStackTree* d3 = child(m2, deep, 3);
  CallStackTree* d4 = child(r1, deep, 4);

  // Command 13 with one id that is no node of the tree: it is left out.
  auto tree = written([&](DataWriter& w) {
    writeValues(w, {{d3, 100}, {d4, 7}, {reinterpret_cast<CallStackTree*>(0x10), 1000}});
    w.writeInt(0);
    w.writeInt(0);
    w.writeInt(0);
    w.writeInt(10000);  // no depth limit
    w.writeInt(0);      // no per-mille cut
    w.writeByte(0);     // no comparison tree
    w.writeShort(0);    // no selected path
  });
  auto in = readerOver(tree);
  auto answer = written([&](DataWriter& w) { s._heapdump->handleAllocationTreeRequest(&w, in.get()); });
  auto rt = readerOver(answer);
  ViewNode view = readView(*rt);
  EXPECT_EQ(view.time, 107);
  ASSERT_EQ(view.children.size(), 1u);
  EXPECT_EQ(view.children[0].time, 107) << "values are summed into every ancestor";

  auto select = [&](std::vector<std::pair<bool, std::vector<std::pair<MethodDesc*, int>>>> entries) {
    auto p = written([&](DataWriter& w) {
      w.writeByte(4);
      w.writeInt(0);
      w.writeInt(0);
      w.writeInt(0);
      w.writeShort(static_cast<int>(entries.size()));
      for (const auto& e : entries) {
        w.writeByte(e.first ? 1 : 0);
        w.writeShort(static_cast<int>(e.second.size()));
        for (const auto& level : e.second) {
          w.writeRawLong(static_cast<std::int64_t>(rawId(level.first)));
          w.writeShort(level.second);
        }
      }
    });
    auto q = readerOver(p);
    auto out = written([&](DataWriter& w) { s._heapdump->handleNodeSelectionRequest(&w, q.get()); });
    auto r = readerOver(out);
    std::vector<std::uint64_t> ids;
    while (r->readByte() == 1) ids.push_back(static_cast<std::uint64_t>(r->readRawLong()));
    EXPECT_EQ(r->readByte(), 0);
    EXPECT_EQ(r->readByte(), 0) << "no unsent classes";
    EXPECT_EQ(r->available(), 0);
    return ids;
  };
  // The run node with its descendants, and make below it again: each once.
  std::vector<std::uint64_t> ids = select({{true, {{run, 1}}}, {false, {{run, 1}, {make, 2}}}});
  EXPECT_EQ(std::multiset<std::uint64_t>(ids.begin(), ids.end()),
            (std::multiset<std::uint64_t>{rawId(r1), rawId(m2), rawId(d3), rawId(d4)}));
  EXPECT_EQ(select({{false, {{run, 1}, {deep, 9}}}}), (std::vector<std::uint64_t>{0})) << "a path that leads nowhere";
}

} // namespace
} // namespace mervolant
