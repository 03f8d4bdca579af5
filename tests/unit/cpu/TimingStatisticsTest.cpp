#include <gtest/gtest.h>

#include "cpu/TimingStatistics.h"
#include "cpu/TreeTestSupport.h"

namespace mervolant {
namespace {

struct Expected {
  std::int64_t blocked, waiting, netIo;
  std::uint32_t blockedCount, waitingCount, netIoCount, mark;
  std::int32_t callSite;
  std::uint32_t flags;
};

// The bytes a peer of `version` sends for blocked 11/1, waiting 22/2,
// net I/O 33/3, mark 0x104 (a long of 0x7700000104 from 19 to 37), call-site
// id 5, flags 6; and what is read from them.
struct VersionRow {
  int version;
  Expected expected;
};

std::vector<char> encode(int version) {
  CharVectorDataWriter w(nullptr, nullptr);
  if (version >= 10001) {
    w.writeLong(11);
    w.writeLong(0);
    w.writeLong(33);
  } else {
    w.writeInt(1);
    w.writeLong(11);
    w.writeInt(2);
    w.writeLong(22);
    if (version >= 7) {
      w.writeInt(3);
      w.writeLong(33);
    }
    if (version >= 38) {
      w.writeInt(0x104);
      w.writeInt(5);
    } else if (version >= 19) {
      w.writeLong(0x7700000104LL);
    }
    if (version >= 55) w.writeInt(6);
  }
  w.writeInt(0x5A5A5A5A);  // what follows the record
  return test::written(w);
}

TEST(TimingStatistics, ReadTakesTheFieldsOfEachVersion) {
  const VersionRow rows[] = {
      {6, {11, 22, 0, 1, 2, 0, 0, 0, 0}},          {7, {11, 22, 33, 1, 2, 3, 0, 0, 0}},
      {18, {11, 22, 33, 1, 2, 3, 0, 0, 0}},        {20, {11, 22, 33, 1, 2, 3, 0x104, 0, 0}},
      {37, {11, 22, 33, 1, 2, 3, 0x104, 0, 0}},    {38, {11, 22, 33, 1, 2, 3, 0x104, 5, 0}},
      {54, {11, 22, 33, 1, 2, 3, 0x104, 5, 0}},    {55, {11, 22, 33, 1, 2, 3, 0x104, 5, 6}},
      {10001, {11, 0, 33, 1, 0, 1, 0, 0, 0}},
  };
  for (const VersionRow& r : rows) {
    SCOPED_TRACE(r.version);
    std::vector<char> bytes = encode(r.version);
    ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
    TimingStatistics t;
    t.flags = 99;  // fields the version lacks become 0
    t.read(reader, r.version);
    EXPECT_EQ(t.blockedTime.get(), r.expected.blocked);
    EXPECT_EQ(t.waitingTime.get(), r.expected.waiting);
    EXPECT_EQ(t.netIoTime.get(), r.expected.netIo);
    EXPECT_EQ(t.blockedCount.get(), r.expected.blockedCount);
    EXPECT_EQ(t.waitingCount.get(), r.expected.waitingCount);
    EXPECT_EQ(t.netIoCount.get(), r.expected.netIoCount);
    EXPECT_EQ(t.mark.get(), r.expected.mark);
    EXPECT_EQ(t.callSiteId.get(), r.expected.callSite);
    EXPECT_EQ(t.flags.get(), r.expected.flags);
    EXPECT_EQ(reader.readInt(), 0x5A5A5A5A);  // exactly the record was consumed
  }
}

TEST(TimingStatistics, WriteGivesTheCurrentLayoutAndANegativeCallSiteIdAsZero) {
  TimingStatistics t;
  t.blockedCount = 1;
  t.blockedTime = 11;
  t.waitingCount = 2;
  t.waitingTime = 22;
  t.netIoCount = 3;
  t.netIoTime = 33;
  t.mark = 0x104;
  t.callSiteId = -7;
  t.flags = 6;
  CharVectorDataWriter w(nullptr, nullptr);
  t.write(w);
  std::vector<char> got = test::written(w);
  std::vector<char> want = encode(57);
  want.resize(want.size() - 4);
  want[want.size() - 8 + 3] = 0;  // the call-site id field: 5 in the encoding, 0 here
  EXPECT_EQ(got, want);
  // A truncated record reads as zeros after the cut.
  ByteArrayDataReader reader(got.data(), 10);
  TimingStatistics back;
  back.read(reader, 57);
  EXPECT_EQ(back.blockedCount.get(), 1u);
  EXPECT_EQ(back.waitingTime.get(), 0);
  EXPECT_EQ(back.flags.get(), 0u);
}

} // namespace
} // namespace mervolant
