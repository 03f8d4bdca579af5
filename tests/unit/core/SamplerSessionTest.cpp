#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/SamplerSession.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"

using namespace mervolant;

namespace {

struct Bytes {
  CharVectorDataWriter writer{nullptr, nullptr};
  const std::vector<char>& done() {
    writer.flush();
    return writer.getBytes();
  }
};

TelemetryColumn column(std::int32_t id, const char* name, std::int64_t value) {
  TelemetryColumn c;
  c.id = id;
  c.name = name;
  c.value = value;
  return c;
}

TelemetryRowInput rowAt(std::int64_t micros, std::int32_t base) {
  TelemetryRowInput row;
  row.nowMicros = micros;
  row.unfilteredClasses = base + 1;
  row.filteredClasses = base + 2;
  row.liveObjects = base + 3;
  row.liveArrays = base + 4;
  row.memory1 = (base + 5) * 1024 + 1023;  // truncated to base + 5 KiB
  row.memory2 = (base + 6) * 1024;
  for (int i = 0; i < 4; ++i) row.stateCounts[i] = base + 7 + i;
  row.freed = base + 11;
  row.allocated = base + 12;
  return row;
}

void readBack(const std::vector<char>& bytes, std::int32_t version, SamplerSession* into) {
  ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
  into->read(&reader, version);
  ASSERT_FALSE(reader.isFailed());
  EXPECT_EQ(reader.available(), 0);
}

} // namespace

TEST(SamplerSession, EmptyTelemetryBytes) {
  SamplerSession sampler(nullptr);
  Bytes out;
  sampler.write(&out.writer, true);
  const std::vector<char> expected = {
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                       // three empty column lists
      -1, -1, -1, -1, -1, -1, -1, -1,                           // stamp -1
      0, 0, 0, 0,                                               // no rows
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                       // no series
      0, 0, 0, 0,                                               // no bookmarks
      0, 0, 0, 0};                                              // no updates
  EXPECT_EQ(out.done(), expected);
}

TEST(SamplerSession, RoundTripWithPaddingAndRegistrationAfterRows) {
  SamplerSession sampler(nullptr);
  sampler.appendRow(rowAt(123450000, 0));  // before any column: no column values
  sampler.initDescriptions({column(7, "ints", 70), column(8, "more", 80)}, 3);
  sampler.initDescriptions({column(9, "longs", 90)}, kColumnKindList2);
  sampler.initDescriptions({column(10, "l3a", 1), column(11, "l3b", 2)}, kColumnKindList3);
  sampler._columnStamp = 4242;
  const std::int64_t v1[] = {0x100000005LL, 6, 99};  // low 32 bits kept; extra value ignored
  const std::int64_t v3[] = {-5};
  TelemetryRowInput row = rowAt(123460000, 100);
  row.values1 = v1;
  row.count1 = 3;
  row.values3 = v3;
  row.count3 = 1;
  sampler.appendRow(row);
  sampler.addBookmark(777, "mark");
  TelemetryDescription update;
  update.hasName = true;
  update.name = "ints";
  update.value = 3;
  sampler.addUpdate(update);

  Bytes out;
  sampler.write(&out.writer, true);
  SamplerSession back(nullptr);
  readBack(out.done(), 57, &back);

  ASSERT_EQ(back.rowCount(), 2u);
  EXPECT_EQ(back._fixed[SERIES_TIME], (std::vector<std::int32_t>{12345, 12346}));
  for (int s = 1; s < FIXED_SERIES_COUNT; ++s) {
    EXPECT_EQ(back._fixed[s], (std::vector<std::int32_t>{s, 100 + s})) << "series " << s;
  }
  ASSERT_EQ(back._series1.size(), 2u);
  EXPECT_EQ(back._series1[0], (std::vector<std::int32_t>{0, 5}));
  EXPECT_EQ(back._series1[1], (std::vector<std::int32_t>{0, 6}));
  ASSERT_EQ(back._series2.size(), 1u);
  EXPECT_EQ(back._series2[0], (std::vector<std::int64_t>{kNoTelemetryValue, kNoTelemetryValue}));
  ASSERT_EQ(back._series3.size(), 2u);
  EXPECT_EQ(back._series3[0], (std::vector<std::int64_t>{kNoTelemetryValue, -5}));
  EXPECT_EQ(back._series3[1], (std::vector<std::int64_t>{kNoTelemetryValue, kNoTelemetryValue}));
  ASSERT_EQ(back._columns[0].size(), 2u);
  EXPECT_EQ(back._columns[0][1].name, "more");
  EXPECT_EQ(back._columns[0][1].value, 80);
  EXPECT_EQ(back._columns[2][1].id, 11);
  EXPECT_EQ(back._columnStamp, 4242);
  ASSERT_EQ(back._bookmarks.size(), 1u);
  EXPECT_EQ(back._bookmarks[0].time, 777);
  EXPECT_EQ(back._bookmarks[0].text, "mark");
  ASSERT_EQ(back._updates.size(), 1u);
  EXPECT_EQ(back._updates[0].name, "ints");
  EXPECT_FALSE(back._updates[0].hasText);
}

TEST(SamplerSession, TransfersSendColumnListsOnceAfterRegistration) {
  SamplerSession sampler(nullptr);
  sampler.initDescriptions({column(1, "a", 0)}, 0);
  sampler.appendRow(rowAt(10000, 0));
  sampler.addBookmark(1, "b");
  Bytes first;
  sampler.writeAndClear(&first.writer, nullptr);
  Bytes second;
  sampler.writeAndClear(&second.writer, nullptr);

  SamplerSession a(nullptr);
  readBack(first.done(), 57, &a);
  EXPECT_EQ(a._columns[0].size(), 1u);
  EXPECT_EQ(a.rowCount(), 1u);
  EXPECT_EQ(a._bookmarks.size(), 1u);
  SamplerSession b(nullptr);
  readBack(second.done(), 57, &b);
  EXPECT_TRUE(b._columns[0].empty());
  EXPECT_EQ(b._series1.size(), 1u);  // the series count is sent every time
  EXPECT_EQ(b.rowCount(), 0u);
  EXPECT_TRUE(b._bookmarks.empty());

  sampler.resetData();  // a reset sends the column lists again
  Bytes third;
  sampler.writeAndClear(&third.writer, nullptr);
  SamplerSession c(nullptr);
  readBack(third.done(), 57, &c);
  EXPECT_EQ(c._columns[0].size(), 1u);
}

TEST(SamplerSession, UpdatesKeepTheLaterPerNameAndDropNameless) {
  SamplerSession sampler(nullptr);
  TelemetryDescription first;
  first.hasName = true;
  first.name = "x";
  first.value = 1;
  TelemetryDescription later = first;
  later.value = 2;
  later.hasText = true;
  later.text = "t";
  TelemetryDescription nameless;
  nameless.value = 9;
  sampler.addUpdate(first);
  sampler.addUpdate(nameless);
  sampler.addUpdate(later);
  ASSERT_EQ(sampler._updates.size(), 1u);
  EXPECT_EQ(sampler._updates[0].value, 2);
  EXPECT_EQ(sampler._updates[0].text, "t");

  Bytes out;
  nameless.write(&out.writer);
  EXPECT_EQ(out.done(), (std::vector<char>{0, 0, 0, 0, 9, 0}));
}

// Old layouts, written the way older snapshots hold them.
TEST(SamplerSession, ReadsOldLayouts) {
  {  // version 13: no columns, no stamp, the old state order
    Bytes out;
    DataWriter& w = out.writer;
    w.writeInt(1);  // rows
    w.writeLong(123450000);
    for (int v = 1; v <= 6; ++v) w.writeInt(v);
    w.writeInt(80);  // waiting
    w.writeInt(70);  // runnable
    w.writeInt(110); // freed
    w.writeInt(-1);  // ignored
    w.writeInt(0);   // bookmarks
    SamplerSession s(nullptr);
    readBack(out.done(), 13, &s);
    ASSERT_EQ(s.rowCount(), 1u);
    EXPECT_EQ(s._fixed[SERIES_TIME][0], 12345);
    EXPECT_EQ(s._fixed[SERIES_MEMORY2_KB][0], 6);
    EXPECT_EQ(s._fixed[SERIES_WAITING][0], 80);
    EXPECT_EQ(s._fixed[SERIES_RUNNABLE][0], 70);
    EXPECT_EQ(s._fixed[SERIES_FREED][0], 110);
    EXPECT_EQ(s._fixed[SERIES_BLOCKED][0], 0);
    EXPECT_EQ(s._fixed[SERIES_NET_IO][0], 0);
    EXPECT_EQ(s._fixed[SERIES_ALLOCATED][0], 0);
    EXPECT_TRUE(s._series1.empty());
    EXPECT_TRUE(s._series2.empty());
    EXPECT_EQ(s._columnStamp, -1);
  }
  {  // version 8: 16-bit row count, no columns, no bookmarks
    Bytes out;
    DataWriter& w = out.writer;
    w.writeShort(0xFFFF & 40000);
    SamplerSession s(nullptr);
    // 40000 rows announced, none present: the reader fails and stops.
    ByteArrayDataReader reader(out.done().data(), static_cast<int>(out.done().size()));
    s.read(&reader, 8);
    EXPECT_TRUE(reader.isFailed());
    EXPECT_LE(s.rowCount(), 1u);

    Bytes one;
    one.writer.writeShort(1);
    one.writer.writeLong(20000);
    for (int v = 0; v < 10; ++v) one.writer.writeInt(v);
    SamplerSession t(nullptr);
    readBack(one.done(), 8, &t);
    EXPECT_EQ(t.rowCount(), 1u);
    EXPECT_EQ(t._fixed[SERIES_TIME][0], 2);
    EXPECT_TRUE(t._bookmarks.empty());
  }
  {  // versions 42 and 56: three column lists, no stamp; updates from 43 on
    for (std::int32_t version : {42, 56}) {
      Bytes out;
      DataWriter& w = out.writer;
      for (int list = 0; list < 3; ++list) w.writeInt(0);
      w.writeInt(1);  // rows
      w.writeInt(0);
      w.writeInt(1);  // one list-2 series
      w.writeInt(0);
      w.writeLong(10000);
      for (int v = 1; v <= 12; ++v) w.writeInt(v);
      w.writeLong(kNoTelemetryValue);
      w.writeInt(0);  // bookmarks
      if (version >= 43) {
        w.writeInt(1);
        w.writeBoolean(true);
        w.writeString("n");
        w.writeInt(4);
        w.writeBoolean(false);
      }
      SamplerSession s(nullptr);
      readBack(out.done(), version, &s);
      EXPECT_EQ(s._fixed[SERIES_ALLOCATED].at(0), 12) << version;
      EXPECT_EQ(s._series2.at(0).at(0), kNoTelemetryValue) << version;
      EXPECT_EQ(s._updates.size(), version >= 43 ? 1u : 0u) << version;
      EXPECT_EQ(s._columnStamp, -1) << version;
    }
  }
}

TEST(SamplerSession, ScheduleOfDoSamplingCalls) {
  struct Case {
    std::int64_t call;
    bool testDeadTree;
    bool tune;
    bool fold;
  } cases[] = {
      {1, false, false, false},   {29, false, false, false},  {30, false, true, false},
      {31, false, false, false},  {120, false, true, false},  {150, false, false, false},
      {300, false, true, false},  {600, false, true, false},  {3600, false, true, true},
      {7200, false, true, true},  {3601, false, false, false}, {31, true, false, true},
      {0, false, false, false},
  };
  for (const Case& c : cases) {
    SamplingSchedule s = samplingScheduleFor(c.call, c.testDeadTree);
    EXPECT_EQ(s.tuneOverhead, c.tune) << c.call;
    EXPECT_EQ(s.foldDeadThreads, c.fold) << c.call;
  }
}

TEST(SamplerSession, TicksPer200MsFollowTheInterval) {
  const std::pair<std::int32_t, std::int32_t> cases[] = {{5, 40}, {300, 1}, {200, 1}, {1, 200},
                                                         {0, 200}, {-7, 200}, {201, 1}, {10, 20}};
  for (const auto& c : cases) EXPECT_EQ(ticksPer200Ms(c.first), c.second) << c.first;
  EXPECT_EQ(effectiveSamplingInterval(0), 1);
  EXPECT_EQ(effectiveSamplingInterval(25), 25);
}
