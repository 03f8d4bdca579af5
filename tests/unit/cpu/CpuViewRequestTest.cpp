/*
 * Builds the byte form of a CPU view request by hand and checks what readCpuViewRequest makes of
 * it. fullRequest writes the fields one after another, so the order of its write calls is the
 * format under test, and both tests read it through a ByteArrayDataReader. One test decodes the
 * whole buffer and follows the open-nodes tree back into the pool; the other cuts the buffer short
 * and checks which fields stay zero or empty.
 */
#include <gtest/gtest.h>

#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/CpuViewRequest.h"
#include "cpu/RawId.h"
#include "cpu/TreeTestSupport.h"

namespace mervolant {
namespace {

using test::fakeMethod;

std::vector<char> fullRequest(const CallStackTree* open) {
  CharVectorDataWriter w(nullptr, nullptr);
  w.writeInt(2);  // aggregation level
  w.writeShort(2);
  w.writeId(0x1111, 8);
  w.writeId(0x2222, 8);
  if (open != nullptr) {
    open->write(w, CST_METHOD | CST_LINE, false);  // begins with the flag byte 1
  } else {
    w.writeByte(0);
  }
  w.writeShort(1);
  w.writeId(rawId(fakeMethod(3)), 8);
  // Too large for a signed 16-bit value; the test expects 65530 back, so the line must be read as
  // unsigned.
  w.writeShort(65530);
  w.writeInt(17);                      // call-site id
  w.writeId(rawId(fakeMethod(4)), 8);  // target method
  w.writeInt(4);                       // mode
  w.writeInt(0);                       // selection: no special entries
  w.writeInt(1);
  w.writeId(rawId(fakeMethod(5)), 8);
  w.writeInt(1);  // removal: one path of one level
  w.writeInt(1);
  w.writeId(rawId(fakeMethod(6)), 8);
  w.writeShort(2);
  w.writeInt(1);
  w.writeId(rawId(fakeMethod(7)), 8);
  return test::written(w);
}

TEST(CpuViewRequest, ReadsEveryFieldInOrder) {
  CallStackTreePool pool;
  CallStackTree* open = pool.newNode();
  open->addChild(fakeMethod(1), 3, &pool)->addChild(fakeMethod(2), 0, &pool);
  std::vector<char> bytes = fullRequest(open);
  ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
  {
    // The inner scope ends before the pool is counted: destroying the request returns its three
    // nodes, while the test still holds those of open.
    CpuViewRequest r;
    readCpuViewRequest(r, reader, &pool, nullptr);
    EXPECT_FALSE(reader.isFailed());
    EXPECT_EQ(reader.available() , 0);
    EXPECT_EQ(r.aggregationLevel, 2);
    EXPECT_EQ(r.threadIds, (std::vector<std::uint64_t>{0x1111, 0x2222}));
    ASSERT_NE(r.openNodesTree, nullptr);
    EXPECT_EQ(test::describe(r.openNodesTree, CST_METHOD | CST_LINE), test::describe(open, CST_METHOD | CST_LINE));
    ASSERT_EQ(r.oldSelectionPath.size(), 1u);
    EXPECT_EQ(r.oldSelectionPath[0].methodId, rawId(fakeMethod(3)));
    EXPECT_EQ(r.oldSelectionPath[0].line, 65530);
    EXPECT_EQ(r.callSiteId, 17);
    EXPECT_EQ(r.targetMethod, rawId(fakeMethod(4)));
    EXPECT_EQ(r.threadStateMode, 4);
    EXPECT_EQ(r.selection._methodIds, (std::vector<std::uint64_t>{rawId(fakeMethod(5))}));
    ASSERT_EQ(r.removal.paths.size(), 1u);
    EXPECT_EQ(r.removal.paths[0][0].line, 2);
    EXPECT_EQ(r.removal.methodIds, (std::vector<std::uint64_t>{rawId(fakeMethod(7))}));
  }
  // The open-nodes tree went back to the pool with the request.
  EXPECT_EQ(pool.count, 3);
  open->recycle(&pool);
}

TEST(CpuViewRequest, AShortRequestReadsZeroForTheRest) {
  CallStackTreePool pool;
  std::vector<char> bytes = fullRequest(nullptr);
  // Without a tree the buffer has 97 bytes: 3 ends inside the first int, 12 inside the first
  // thread id, 23 just after the tree flag and 92 inside the last method id.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{12}, std::size_t{23}, bytes.size() - 5}) {
    ByteArrayDataReader reader(bytes.data(), static_cast<int>(cut));
    CpuViewRequest r;
    readCpuViewRequest(r, reader, &pool, nullptr);
    EXPECT_TRUE(reader.isFailed()) << cut;
    EXPECT_EQ(r.threadStateMode, cut > 40 ? 4 : 0) << cut;
    // At 92 bytes the removal's path has arrived in full, yet the whole removal must be empty.
    EXPECT_TRUE(r.removal.empty()) << cut;
    if (cut < 22) {
      EXPECT_TRUE(r.threadIds.empty()) << cut;
      EXPECT_EQ(r.openNodesTree, nullptr) << cut;
    }
  }
}

} // namespace
} // namespace mervolant
