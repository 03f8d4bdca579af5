/*
 * Checks the binary form of monitor records and events by writing them, reading the bytes back and
 * comparing fields, and by hand-building streams of older versions. Pointers travel as raw
 * addresses: the reader is told the id width, old ids are mapped to objects of the reading side,
 * and resolveIdRefs() runs before pointers are compared. A non-null IntHashSet given to write()
 * also gathers the ids of the call tree nodes an event refers to. The descriptor tests cover the
 * text form, including which records write none.
 */
#include "cpu/MonitorRecord.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/ClassData.h"
#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/RawId.h"
#include "cpu/ThreadData.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/IntHashSet.h"
#include "TreeTestSupport.h"

namespace mervolant {
namespace {

using test::fakeMethod;
using test::written;

std::int64_t idOf(const void* p) { return static_cast<std::int64_t>(rawId(p)); }

TEST(MonitorDuration, SaturatesAtTheLargestSigned32BitValue) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  // The limit is 2147483647. One more, or 40 minutes (2400000000 microseconds), gives the limit; a
  // negative time such as -5 gives 0.
  struct Case {
    std::int64_t micros;
    std::uint32_t expected;
  } cases[] = {{-5, 0}, {0, 0}, {5000, 5000}, {kMax, kMax}, {kMax + 1, kMax}, {40LL * 60 * 1000000, kMax},
               {std::numeric_limits<std::int64_t>::max(), kMax}};
  for (const Case& c : cases) {
    EXPECT_EQ(saturatedDuration(c.micros), c.expected) << c.micros;
    // The value is unsigned but must also read as non-negative in 32 signed bits: 2400000000 kept
    // as it is would come out as -1894967296.
    EXPECT_GE(static_cast<std::int32_t>(saturatedDuration(c.micros)), 0) << c.micros;
  }
}

// An event written and read back through an id map keeps every field; the
// pointer fields come back as the objects the reader maps their old ids to.
TEST(MonitorEventStream, RoundTripMapsEveryReference) {
  ClassData cls("java.lang.Object", 0);
  ThreadData waiter, owner;
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* a = root->addChild(fakeMethod(1), 3, &pool);
  CallStackTree* b = root->addChild(fakeMethod(2), 4, &pool);
  MonitorEvent e;
  e.kind = kMonitorContended;
  e.start = 0x123456789ALL;
  e.duration = 77;
  e.monitorId = 9;
  e.monitorClass = &cls;
  e.thread = &waiter;
  e.threadNode = a;
  e.owner = &owner;
  e.ownerNode = b;

  CharVectorDataWriter w(nullptr, nullptr);
  e.write(w, nullptr);
  std::vector<char> bytes = written(w);
  // Kind 1, start 8, monitor id 4, class id 8, duration 4, then four 8-byte ids for the two
  // threads and their nodes: 57 bytes in all.
  ASSERT_EQ(bytes.size(), 1u + 8 + 4 + 8 + 4 + 4 * 8);

  // Stand-ins of the reading side for every old id.
  ClassData cls2("x", 0);
  ThreadData waiter2, owner2;
  CallStackTree node2a, node2b;
  ByteArrayDataReader r(bytes.data(), static_cast<int>(bytes.size()));
  r.setIdSize(8);
  r.mapId(idOf(&cls), &cls2, ID_CLASS);
  r.mapId(idOf(&waiter), &waiter2, ID_THREAD);
  r.mapId(idOf(&owner), &owner2, ID_THREAD);
  r.mapId(idOf(a), &node2a, ID_NODE);
  r.mapId(idOf(b), &node2b, ID_NODE);
  MonitorEvent back;
  back.read(r, 57);
  r.resolveIdRefs();
  EXPECT_FALSE(r.isFailed());
  EXPECT_EQ(back.kind, kMonitorContended);
  EXPECT_EQ(back.start, e.start);
  EXPECT_EQ(back.duration, 77u);
  EXPECT_EQ(back.monitorId, 9u);
  EXPECT_EQ(back.monitorClass, &cls2);
  EXPECT_EQ(back.thread, &waiter2);
  EXPECT_EQ(back.owner, &owner2);
  EXPECT_EQ(back.threadNode, &node2a);
  EXPECT_EQ(back.ownerNode, &node2b);
  root->deleteTree();
}

// Streams before version 38 carry one more byte after the start.
TEST(MonitorEventStream, Version37HasAnExtraByteAfterTheStart) {
  for (int version : {37, 38}) {
    CharVectorDataWriter w(nullptr, nullptr);
    w.writeByte(kMonitorWait);
    w.writeLong(1000);
    // A reader that missed this byte at version 37 would take the monitor id from one byte too
    // early, and one that skipped a byte at 38 would lose part of the id.
    if (version < 38) w.writeByte(0x55);
    w.writeInt(4);
    writeRawId(w, 0);
    w.writeInt(250);
    for (int i = 0; i < 4; ++i) writeRawId(w, 0);
    w.writeInt(0x7A7A7A7A);  // what follows the event
    std::vector<char> bytes = written(w);
    // No setIdSize() here: the reader's default id width has to match what writeRawId() writes.
    ByteArrayDataReader r(bytes.data(), static_cast<int>(bytes.size()));
    MonitorEvent e;
    e.read(r, version);
    EXPECT_EQ(e.start, 1000) << version;
    EXPECT_EQ(e.monitorId, 4u) << version;
    EXPECT_EQ(e.duration, 250u) << version;
    EXPECT_EQ(r.readInt(), 0x7A7A7A7A) << version;
  }
}

TEST(CollectMonitorIds, SharedAncestorsAreAddedOnceAndTheWalkStopsAtKnownNodes) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* p = root->addChild(fakeMethod(1), 0, &pool);
  CallStackTree* x = p->addChild(fakeMethod(2), 0, &pool);
  CallStackTree* y = p->addChild(fakeMethod(3), 0, &pool);
  IntHashSet ids(0.75f);
  MonitorEvent e1, e2;
  e1.threadNode = x;
  e2.threadNode = y;
  e2.ownerNode = x;
  CharVectorDataWriter w(nullptr, nullptr);
  e1.write(w, &ids);
  EXPECT_EQ(ids.count(), 3);  // x, p, root
  // y is new; its parent p is known, so the walk ends there. That is enough because a node is
  // added together with its whole path to the root, so a known node has known ancestors.
  e2.write(w, &ids);
  EXPECT_EQ(ids.count(), 4);  // y only
  for (const CallStackTree* n : {root, p, x, y}) EXPECT_TRUE(ids.contains(idOf(n)));
  root->deleteTree();
}

TEST(MonitorRecordStream, RoundTripAndOldVersions) {
  ClassData cls("a.Lock", 0);
  MonitorRecord m;
  m.key = 0xABCDEF0123LL;
  m.monitorId = 5;
  m.monitorClass = &cls;
  m.statistics.blockedCount = 2;
  m.statistics.blockedTime = 900;
  m.statistics.waitingCount = 1;
  m.statistics.waitingTime = 40;
  CharVectorDataWriter w(nullptr, nullptr);
  m.write(w);
  std::vector<char> bytes = written(w);
  ByteArrayDataReader r(bytes.data(), static_cast<int>(bytes.size()));
  r.setIdSize(8);
  r.mapId(idOf(&cls), &cls, ID_CLASS);
  MonitorRecord back;
  back.read(r, 57);
  r.resolveIdRefs();
  EXPECT_FALSE(r.isFailed());
  EXPECT_EQ(back.key, m.key);
  EXPECT_EQ(back.monitorId, 5u);
  EXPECT_EQ(back.monitorClass, &cls);
  EXPECT_EQ(back.statistics.blockedCount.get(), 2u);
  EXPECT_EQ(back.statistics.blockedTime.get(), 900);
  EXPECT_EQ(back.statistics.waitingTime.get(), 40);

  // Version 21 with 4-byte ids: the old id has the stream's width, the key
  // is unique per record, and the trailing byte of versions below 38 goes.
  std::vector<char> old;
  for (int i = 0; i < 2; ++i) {
    CharVectorDataWriter o(nullptr, nullptr);
    MonitorRecord src;
    src.monitorId = static_cast<std::uint32_t>(i + 1);
    // Pair n holds the count n and the time 10 * n, so the last pair, n = 2, gives the net I/O
    // time 20 checked below.
    for (int pair = 0; pair < 3; ++pair) {  // the statistics of version 21
      o.writeInt(pair);
      o.writeLong(10 * pair);
    }
    o.writeLong(0);  // mark
    o.writeInt(static_cast<std::int32_t>(src.monitorId));
    o.writeId(0, 4);     // class
    // The same old id in both records: differing keys can then only come from the reader.
    o.writeId(0x1234, 4);  // old id in place of the key
    o.writeByte(0);
    std::vector<char> part = written(o);
    old.insert(old.end(), part.begin(), part.end());
  }
  ByteArrayDataReader r21(old.data(), static_cast<int>(old.size()));
  r21.setIdSize(4);
  MonitorRecord first, second;
  first.read(r21, 21);
  // Read from the same stream right after the first, so a wrong byte count in the first record
  // would garble this one.
  second.read(r21, 21);
  EXPECT_FALSE(r21.isFailed());
  EXPECT_EQ(first.monitorId, 1u);
  EXPECT_EQ(second.monitorId, 2u);
  EXPECT_EQ(second.statistics.netIoTime.get(), 20);
  EXPECT_NE(first.key, second.key);
  // Has to come last, since reading past the end sets the failure flag.
  EXPECT_EQ(r21.readByte(), 0);  // nothing left: a failed read gives 0
  EXPECT_TRUE(r21.isFailed());
}

// Returns the descriptor's text after reading it back as byte 1, string, statistics; *wrote tells
// an absent descriptor from an empty text. The checks use EXPECT because gtest's ASSERT macros
// need a function returning void.
std::string descriptorText(const MonitorRecord& m, bool* wrote) {
  CharVectorDataWriter w(nullptr, nullptr);
  m.writeDescriptor(w);
  std::vector<char> bytes = written(w);
  *wrote = !bytes.empty();
  if (bytes.empty()) return "";
  ByteArrayDataReader r(bytes.data(), static_cast<int>(bytes.size()));
  EXPECT_EQ(r.readByte(), 1);
  char* text = r.readString();
  std::string s(text);
  // readString() hands out a C string the caller has to free, hence the copy first.
  std::free(text);
  TimingStatistics stats;
  stats.read(r, 57);
  EXPECT_FALSE(r.isFailed());
  EXPECT_EQ(stats.blockedCount.get(), m.statistics.blockedCount.get());
  EXPECT_EQ(stats.netIoCount.get(), m.statistics.netIoCount.get());
  return s;
}

TEST(MonitorRecordDescriptor, TextsAndTheRecordsWithoutCounts) {
  bool wrote = false;
  MonitorRecord none;
  none.statistics.blockedTime = 500;  // a time without a count
  descriptorText(none, &wrote);
  EXPECT_FALSE(wrote);

  MonitorRecord raw;
  raw.monitorId = 7;
  raw.statistics.netIoCount = 1;
  EXPECT_EQ(descriptorText(raw, &wrote), "[raw monitor] (id: 7)");
  EXPECT_TRUE(wrote);

  ClassData cls("java.lang.Object", 0);
  MonitorRecord named;
  named.monitorId = 3;
  named.monitorClass = &cls;
  named.statistics.blockedCount = 1;
  EXPECT_EQ(descriptorText(named, &wrote), "java.lang.Object (id: 3)");

  // A class name beyond the text buffer is cut, never overrun.
  std::string longName(5000, 'n');
  ClassData big(longName.c_str(), 0);
  named.monitorClass = &big;
  std::string text = descriptorText(named, &wrote);
  // 1023 characters and the ending zero; the long name uses up all of it, so the id part is
  // missing.
  EXPECT_EQ(text.size(), 1023u);
  EXPECT_EQ(text, std::string(1023, 'n'));
}

} // namespace
} // namespace mervolant
