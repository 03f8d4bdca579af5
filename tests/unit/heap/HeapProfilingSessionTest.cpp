// The heap part's records and sets with their change lists, the heap-dump
// part's allocation tree, and the heap-profiling snapshot section with its
// live-object records read back through the record file.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "HeapTestSupport.h"
#include "core/Selections.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/RawId.h"
#include "heap/AllocationTag.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"

namespace mervolant {
namespace {

using test::HeapSession;
using test::readerOver;
using test::written;

// Plays both ends of the heap part's streams: records are set up in one HeapSession, written to a
// byte vector, then parsed by hand or read into a second session. The set tests compare each
// record's current values with those last sent, which decide what a differential transfer holds.
// The snapshot tests write classes first, then the heap-dump tree, then the heap section, and must
// read in that order because later sections name ids from earlier ones. Sections built by hand
// cover older versions and the live-object records, which the base heap part does not write
// itself.
struct SentRecord {
  int typeCode;
  std::uint64_t classId;
  std::int64_t count;
  std::int64_t bytes;
};

// Each record opens with a byte 1 and another value ends the set, so the reader is left just
// behind the terminator and a second set can be parsed from the same stream.
std::vector<SentRecord> parseSet(DataReader& r) {
  std::vector<SentRecord> out;
  while (r.readByte() == 1) {
    SentRecord s{};
    // readShort gives a signed value, so the mask keeps type codes in the range 0 to 65535.
    s.typeCode = r.readShort() & 0xFFFF;
    s.classId = static_cast<std::uint64_t>(r.readRawLong());
    s.count = r.readLong();
    s.bytes = r.readLong();
    out.push_back(s);
  }
  return out;
}

TEST(AllocationSetTest, DifferentialTransferSendsChangedRecordsWithTheirAbsoluteValues) {
  struct Case {
    std::int64_t count, sentCount, bytes, sentBytes;
    bool differential;
    bool sent;
  } cases[] = {
      {5, 5, 80, 80, true, false},  // unchanged, even though not zero
      {5, 4, 80, 80, true, true},   {5, 5, 81, 80, true, true},
      {0, 0, 0, 0, true, false},    {0, 3, 0, 48, true, true},  // cleared: sent once as zeros
      {0, 0, 16, 0, true, true},    {1, 1, 16, 16, false, true},  // a snapshot sends what has objects
      {0, 0, 16, 0, false, false},
  };
  for (const Case& c : cases) {
    // A new session per case keeps sent values of one case from deciding the next.
    HeapSession s;
    // The record for type code 8 belongs to no loaded class, which is why its class id is expected
    // as 0 below.
    AllocationRecord* r = s.heap->typeRecord(SET_GARBAGE_COLLECTED, 8);
    r->count = c.count;
    r->sentCount = c.sentCount;
    r->bytes = c.bytes;
    r->sentBytes = c.sentBytes;
    std::vector<char> bytes = written([&](DataWriter& w) { s.heap->writeSet(w, SET_GARBAGE_COLLECTED, c.differential, false); });
    auto reader = readerOver(bytes);
    std::vector<SentRecord> sent = parseSet(*reader);
    EXPECT_FALSE(reader->isFailed());
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u) << c.count << "/" << c.sentCount << " " << c.bytes << "/" << c.sentBytes;
    if (c.sent) {
      EXPECT_EQ(sent[0].typeCode, 8);
      EXPECT_EQ(sent[0].classId, 0u);
      EXPECT_EQ(sent[0].count, c.count);
      EXPECT_EQ(sent[0].bytes, c.bytes);
    }
    // After a differential transfer the sent values equal the current ones, for records that were
    // skipped as well. The case 0/3 with 0/48 ends at 0/0, so a further transfer would leave it
    // out.
    if (c.differential) {
      EXPECT_EQ(r->sentCount, c.count);
      EXPECT_EQ(r->sentBytes, c.bytes);
    }
  }
}

TEST(AllocationSetTest, RecordedObjectsCommandClearsCollectedOnceAndAReconnectionResends) {
  HeapSession s;
  ClassData* a = s.klass("com.acme.A");
  AllocationRecord* live = s.heap->getClassRecord(a, SET_RECORDED_LIVE);
  live->count = 3;
  live->bytes = 48;
  AllocationRecord* collected = s.heap->getClassRecord(a, SET_GARBAGE_COLLECTED);
  collected->count = 2;
  collected->bytes = 32;
  // Sends one request whose payload is a single byte, the clear flag, and takes the answer apart:
  // the live set, the collected set, then class records that each open with a byte 1.
  auto command3 = [&](bool clear) {
    std::vector<char> payload{static_cast<char>(clear ? 1 : 0)};
    auto in = readerOver(payload);
    std::vector<char> bytes = written([&](DataWriter& w) { s.heap->handleRecordedObjectsRequest(&w, in.get()); });
    auto r = readerOver(bytes);
    std::vector<SentRecord> set0 = parseSet(*r);
    std::vector<SentRecord> set1 = parseSet(*r);
    int classes = 0;
    while (r->readByte() == 1) {
      ClassData copy;
      // The class record has to be read in full even though its content is not checked, since the
      // next marker byte lies directly behind it.
      copy.read(*r, 57);
      ++classes;
    }
    EXPECT_FALSE(r->isFailed());
    EXPECT_EQ(r->available(), 0);
    return std::make_tuple(set0, set1, classes);
  };
  auto [set0, set1, classes] = command3(false);
  ASSERT_EQ(set0.size(), 1u);
  EXPECT_EQ(set0[0].classId, rawId(a));
  EXPECT_EQ(set0[0].count, 3);
  ASSERT_EQ(set1.size(), 1u);
  // The two are the unrecorded class that HeapSession adds in its constructor and com.acme.A.
  EXPECT_EQ(classes, 2) << "the unsent class records follow";

  // Live is still 3 objects and 48 bytes as last sent, so it stays out. Clearing turns the
  // collected record from 2/32 to 0/0, which differs from what was sent, so it goes out once more.
  auto [again0, again1, againClasses] = command3(true);
  EXPECT_TRUE(again0.empty());
  ASSERT_EQ(again1.size(), 1u) << "the cleared record goes once with zeros";
  EXPECT_EQ(again1[0].count, 0);
  EXPECT_EQ(again1[0].bytes, 0);
  EXPECT_EQ(againClasses, 0);
  auto [third0, third1, thirdClasses] = command3(true);
  EXPECT_TRUE(third1.empty()) << "last sent as zeros: not again";

  // The reset makes the next transfer start from nothing sent: live goes again with its 3 objects,
  // while the collected record is 0 against 0 and has no change to tell.
  s.heap->resetTransferState(nullptr);
  auto [after0, after1, afterClasses] = command3(false);
  ASSERT_EQ(after0.size(), 1u) << "a new front end gets every non-empty record";
  EXPECT_TRUE(after1.empty()) << "a record of zeros is not sent";
}

// One record of a set stream as a snapshot of `version` has it.
void writeRecordOfVersion(DataWriter& w, int version, int typeCode, std::uint64_t classId, std::int64_t count,
                          std::int64_t bytes, bool tree) {
  w.writeByte(1);
  w.writeShort(typeCode);
  w.writeRawLong(static_cast<std::int64_t>(classId));
  // Up to version 11 the count takes four bytes, from 12 on eight. A reader that picks the wrong
  // width loses its place for the rest of the stream.
  if (version <= 11) {
    w.writeInt(static_cast<std::int32_t>(count));
  } else {
    w.writeLong(count);
  }
  w.writeLong(bytes);
  // Version 2 has no tree part at all. From version 3 each record ends with either a tree, here a
  // bare root, or a single 0 byte in its place.
  if (version >= 3) {
    if (tree) {
      CallStackTree root;
      root.write(w, 46, false);
    } else {
      w.writeByte(0);
    }
  }
}

TEST(AllocationSetTest, ReadSetHonoursVersionsAndDropsWhatItCannotPlace) {
  // The versions sit on both sides of the format changes: 2 is before the trees, 11 is the last
  // with a four-byte count, 12 the first with eight bytes, and 57 is the one the other tests use.
  for (int version : {2, 11, 12, 57}) {
    HeapSession s;
    ClassData* known = s.klass("com.acme.Known");
    std::vector<char> bytes = written([&](DataWriter& w) {
      // 0xF0000001 is 4026531841, which fits in 32 unsigned bits but would come out as -268435455
      // if the four bytes were read as signed.
      writeRecordOfVersion(w, version, 8, 0, 0xF0000001LL, 400, true);
      writeRecordOfVersion(w, version, 2, 0x1111, 7, 70, false);   // a class not in the id map
      writeRecordOfVersion(w, version, 3, 0, 9, 90, false);        // the object-array type record
      writeRecordOfVersion(w, version, 12, 0x1111, 9, 90, false);  // no such type code
      // This good record comes after three that are dropped, so it arrives intact only if the
      // reader consumes the dropped ones completely, tree part included.
      writeRecordOfVersion(w, version, 2, 0x2222, 5, 50, false);
      w.writeByte(0);
      // A 7 read back after readSet proves that the reader stopped exactly behind the terminator,
      // neither short of it nor beyond.
      w.writeByte(7);  // after the set
    });
    auto r = readerOver(bytes);
    // Takes the place of the class section, which would otherwise register the ids. 0x1111 is left
    // unmapped on purpose so that its record has nowhere to go.
    r->mapId(0x2222, known, ID_CLASS);
    s.heap->readSet(*r, version, SET_RECORDED_LIVE);
    ASSERT_FALSE(r->isFailed()) << version;
    EXPECT_EQ(r->readByte(), 7);
    const AllocationRecord* ints = s.heap->typeRecord(SET_RECORDED_LIVE, 8);
    EXPECT_EQ(ints->count, version <= 11 ? 0xF0000001LL : 0xF0000001LL) << "a u32 count is unsigned";
    EXPECT_EQ(ints->bytes, 400);
    const AllocationRecord* k = HeapProfilingSession::classRecord(known, SET_RECORDED_LIVE);
    ASSERT_NE(k, nullptr) << version;
    EXPECT_EQ(k->count, 5);
    EXPECT_EQ(k->classData, known);
    EXPECT_EQ(s.heap->typeRecord(SET_RECORDED_LIVE, 3)->count, 0) << "dropped";
  }
}

TEST(HeapdumpTest, AllocationNodesFollowTheRootPathAndAreMadeOnce) {
  HeapSession s;
  ClassData* a = s.klass("com.acme.A");
  MethodDesc* m1 = s.method(a, "m1");
  MethodDesc* m2 = s.method(a, "m2");
  CallStackTreePool pool;
  CallStackTree threadRoot;
  CallStackTree* inner = threadRoot.addChild(m1, 5, &pool)->addChild(m2, 7, &pool);
  Heapdump& dump = *s._heapdump;
  // The dump copies the path into its own tree from the root down, so the result is another node
  // with the same method and line at each level.
  CallStackTree* mapped = dump.getAllocationNode(nullptr, inner, false);
  ASSERT_NE(mapped, inner);
  EXPECT_EQ(mapped->method, m2);
  EXPECT_EQ(mapped->line, 7);
  ASSERT_NE(mapped->parent, nullptr);
  EXPECT_EQ(mapped->parent->method, m1);
  EXPECT_EQ(mapped->parent->line, 5);
  EXPECT_EQ(mapped->parent->parent, dump.allocationRoot());
  EXPECT_EQ(dump.getAllocationNode(nullptr, inner, false), mapped) << "made once";
  EXPECT_EQ(dump.getAllocationNode(nullptr, mapped, false), mapped) << "a node of the tree is its own";
  // Without a source node there is no method to name, so such objects share one node with a null
  // method.
  CallStackTree* placeholder = dump.getAllocationNode(nullptr, nullptr, false);
  EXPECT_EQ(placeholder->method, nullptr);
  EXPECT_EQ(dump.getAllocationNode(nullptr, nullptr, false), placeholder);
  EXPECT_EQ(dump.getAllocationNode(nullptr, &threadRoot, false), placeholder) << "a root has no method";
  CallStackTree* unrecorded = dump.getAllocationNode(nullptr, unrecordedNode(), false);
  EXPECT_EQ(unrecorded->method, s.unrecordedMethod());
  EXPECT_EQ(unrecorded->parent, dump.allocationRoot());
  // threadRoot itself lives on the stack, so just its child tree is deleted, and the link is
  // cleared so that it does not point at deleted nodes.
  threadRoot.firstChild.load()->deleteTree();
  threadRoot.firstChild.store(nullptr);
}

// The snapshot sections the heap parts read: classes (for the ids), the
// heap-dump tree, then the heap-profiling section.
std::vector<char> snapshotParts(HeapSession& s) {
  return written([&](DataWriter& w) {
    s._classSession->writeSnapshotSection(&w);
    s._heapdump->writeSnapshotSection(&w);
    s.heap->writeSnapshotSection(&w);
  });
}

void readSnapshotParts(HeapSession& s, const std::vector<char>& bytes, int version) {
  auto r = readerOver(bytes);
  // The class section is read as version 57 whatever version is under test, because the session
  // writes it in its current form. The version argument concerns the two heap sections.
  s._classSession->readSnapshotSection(r.get(), nullptr, nullptr, 57);
  s._heapdump->readSnapshotSection(r.get(), version);
  s.heap->readSnapshotSection(r.get(), version);
  // References are resolved after all three sections have been read, when the ids they name have
  // had their chance to be registered.
  r->resolveIdRefs();
  EXPECT_FALSE(r->isFailed());
  EXPECT_EQ(r->available(), 0);
}

// A reading session makes its own ClassData objects, so a pointer from the writer cannot be used
// to find them. The name is the link between both sides, and null means that no class carries it.
const ClassData* classNamed(const HeapSession& s, const char* name) {
  for (const ClassData* c : s._classSession->classes()) {
    if (c->_name != nullptr && std::string(c->_name) == name) return c;
  }
  return nullptr;
}

TEST(HeapSnapshotTest, SectionRoundTripCarriesSetsTreesAndTheHeapDumpTree) {
  // The writer runs with tree mode 3 and the reader with the default 1, so the trees must come
  // from the stream and not depend on the reader's own setting.
  HeapSession writer(3);
  ClassData* a = writer.klass("com.acme.A");
  MethodDesc* run = writer.method(a, "run");
  MethodDesc* make = writer.method(a, "make");
  AllocationRecord* live = writer.heap->getClassRecord(a, SET_RECORDED_LIVE);
  live->count = 4;
  live->bytes = 64;
  // Four objects of 16 bytes add a count of 4 and 64 bytes to run and to make alike, because each
  // node on the path includes what lies below it. The time field of a node holds the bytes.
  test::addAllocations(live->tree, &writer.heap->_pool, {{run, 3}, {make, 9}}, 4, 16);
  AllocationRecord* bytesCollected = writer.heap->typeRecord(SET_GARBAGE_COLLECTED, 5);
  bytesCollected->count = 2;
  bytesCollected->bytes = 2048;
  test::addAllocations(writer.heap->_liveTree, &writer.heap->_pool, {{run, 3}, {make, 9}}, 4, 16);
  test::addAllocations(writer.heap->_garbageCollectedTree, &writer.heap->_pool, {{run, 3}}, 2, 1024);
  CallStackTreePool pool;
  CallStackTree thread;
  writer._heapdump->getAllocationNode(nullptr, thread.addChild(run, 3, &pool)->addChild(make, 9, &pool), false);

  HeapSession reader;
  readSnapshotParts(reader, snapshotParts(writer), 57);
  const ClassData* readA = classNamed(reader, "com.acme.A");
  ASSERT_NE(readA, nullptr);
  const AllocationRecord* readLive = HeapProfilingSession::classRecord(readA, SET_RECORDED_LIVE);
  ASSERT_NE(readLive, nullptr);
  EXPECT_EQ(readLive->count, 4);
  EXPECT_EQ(readLive->bytes, 64);
  const CallStackTree* top = readLive->tree->getFirstChild();
  ASSERT_NE(top, nullptr);
  // The name is compared and not the pointer, since the reader has its own MethodDesc for run.
  EXPECT_STREQ(top->method->_name, "run") << "methods are mapped to the read records";
  EXPECT_EQ(top->getFirstChild()->time.get(), 64);
  EXPECT_EQ(reader.heap->typeRecord(SET_GARBAGE_COLLECTED, 5)->bytes, 2048);
  EXPECT_EQ(reader.heap->_liveTree->getFirstChild()->getFirstChild()->count.get(), 4u);
  EXPECT_EQ(reader.heap->_garbageCollectedTree->getFirstChild()->time.get(), 2048);
  const CallStackTree* dumpTop = reader._heapdump->allocationRoot()->getFirstChild();
  ASSERT_NE(dumpTop, nullptr) << "the heap-dump tree came through its framing";
  EXPECT_STREQ(dumpTop->method->_name, "run");
  EXPECT_EQ(dumpTop->line, 3);
  ASSERT_NE(dumpTop->getFirstChild(), nullptr);
  EXPECT_STREQ(dumpTop->getFirstChild()->method->_name, "make");
  EXPECT_EQ(reader.heap->recordCount(), 0) << "the base part writes no live-object records";
  thread.firstChild.load()->deleteTree();
  thread.firstChild.store(nullptr);
}

// A heap-profiling section of `version` whose sets and trees are empty and
// whose live-object records name the given (node id, class id, code, units).
struct RecordSpec {
  std::uint64_t node;
  std::uint64_t klass;
  int code;
  // The size in units of four bytes: 4 units are 16 bytes and 10 units are 40, which is how the
  // byte totals below are reached.
  std::uint32_t units;
};
void writeSectionWithRecords(DataWriter& w, int version, const std::vector<RecordSpec>& records) {
  // Three empty sets, each no more than its terminator.
  for (int set = 0; set < 3; ++set) w.writeByte(0);
  if (version >= 9) {
    // A byte 1 says that a record list follows, even if the list turns out empty. It exists from
    // version 9 on, so an older section goes straight from the sets to the trees.
    w.writeByte(1);
    for (const RecordSpec& r : records) {
      w.writeByte(1);
      w.writeRawLong(static_cast<std::int64_t>(r.node));
      w.writeRawLong(static_cast<std::int64_t>(r.klass));
      w.writeShort(r.code);
      w.writeInt(static_cast<std::int32_t>(r.units));
    }
    w.writeByte(0);
  }
  // Two 0 bytes stand for the two trees that are absent.
  w.writeByte(0);
  w.writeByte(0);
}

TEST(HeapSnapshotTest, LiveObjectRecordsGoThroughTheRecordFileWithTheirVersionGates) {
  for (int version : {52, 53}) {
    HeapSession writer;
    ClassData* a = writer.klass("com.acme.A");
    MethodDesc* run = writer.method(a, "run");
    CallStackTreePool pool;
    CallStackTree thread;
    CallStackTree* runNode =
        writer._heapdump->getAllocationNode(nullptr, thread.addChild(run, 3, &pool), false);
    CallStackTree* unrecorded = writer._heapdump->getAllocationNode(nullptr, unrecordedNode(), false);
    std::vector<RecordSpec> records;
    // These and the two records after them make 4003, more than one block of the record file
    // holds.
    for (int i = 0; i < 4001; ++i) records.push_back({rawId(runNode), rawId(a), 2, 4});
    // A primitive array has class id 0 and is told apart by its type code alone.
    records.push_back({rawId(runNode), 0, 8, 10});  // an int[] of 40 bytes
    records.push_back({rawId(unrecorded), rawId(a), 2, 4});
    std::vector<char> bytes = written([&](DataWriter& w) {
      writer._classSession->writeSnapshotSection(&w);
      // The tree section goes to a buffer of its own first, because the older form needs eight
      // more bytes between its first byte and the rest.
      std::vector<char> tree = written([&](DataWriter& t) { writer._heapdump->writeSnapshotSection(&t); });
      w.writeBytes(tree.data(), 1);
      // Files before version 53 name the old unrecorded marker after the first byte.
      if (version < 53) w.writeRawLong(0x5555);
      w.writeBytes(tree.data() + 1, static_cast<int>(tree.size()) - 1);
      writeSectionWithRecords(w, version, records);
    });
    HeapSession reader;
    readSnapshotParts(reader, bytes, version);
    // 4001 objects of A, one int[] and one unrecorded object make 4003. Version 52 drops the last
    // of these, which leaves 4002.
    EXPECT_EQ(reader.heap->recordCount(), version >= 53 ? 4003 : 4002) << "the unrecorded record before 53";
    // The tree of live objects from the file (both blocks, the short one too).
    ClassSelection all;
    reader.heap->collectLiveObjects(0, all);
    const CallStackTree* top = reader.heap->_liveTree->getFirstChild();
    ASSERT_NE(top, nullptr);
    // The unrecorded node may stand beside run at the top level in version 53, and either can come
    // first, so the test looks for run by name.
    const CallStackTree* runTop = top->method != nullptr && std::string(top->method->_name) == "run"
                                      ? top
                                      : top->getNextSibling();
    ASSERT_NE(runTop, nullptr);
    EXPECT_EQ(runTop->count.get(), 4002u);
    // 4001 objects of 16 bytes and the array of 40 give 64056 bytes.
    EXPECT_EQ(runTop->time.get(), 4001 * 16 + 40);
    // Counting per class below the read node.
    IntHashSet selected;
    // Only run's node is selected, so the unrecorded object of A does not count: the class total
    // is 4001 in both versions.
    selected.add(static_cast<std::int64_t>(rawId(runTop)));
    ClassCountTable counts{11, 0.75f};
    reader.heap->scanLiveObjectRecords(0, counts, selected, nullptr, all, false);
    const ClassData* readA = classNamed(reader, "com.acme.A");
    ClassCount* ofA = counts.get(ClassCountTable::keyOf(readA));
    ClassCount* ofInts = counts.get(ClassCountTable::keyOf(builtInClassData(8)));
    ASSERT_NE(ofA, nullptr);
    ASSERT_NE(ofInts, nullptr) << "a primitive array counts under its built-in record";
    EXPECT_EQ(ofA->count, 4001);
    EXPECT_EQ(ofInts->bytes, 40);
    // The counts are separate heap objects that the scan leaves to its caller, so each is deleted
    // here.
    for (ClassCountTable::Enumerator e = counts.enumerator(); e.hasMoreElements();) delete e.nextElement()->value;
    thread.firstChild.load()->deleteTree();
    thread.firstChild.store(nullptr);
  }
}

TEST(HeapSnapshotTest, NoRecordsMakeNoFileAndAnEmptyListAnEmptyOne) {
  {
    HeapSession reader;
    std::vector<char> bytes = written([&](DataWriter& w) {
      for (int set = 0; set < 3; ++set) w.writeByte(0);
      // The first of these zeros sits where a record list would be announced with a 1, the other
      // two where the trees would be.
      for (int item = 0; item < 3; ++item) w.writeByte(0);  // no records, no trees
    });
    auto r = readerOver(bytes);
    reader.heap->readSnapshotSection(r.get(), 57);
    EXPECT_EQ(r->available(), 0);
    EXPECT_EQ(reader.heap->_recordFile, nullptr);
  }
  HeapSession reader;
  // Here the list is announced and then closed at once. The announcement is enough to make the
  // reader create its record file, with no records in it.
  std::vector<char> bytes = written([&](DataWriter& w) { writeSectionWithRecords(w, 57, {}); });
  auto r = readerOver(bytes);
  reader.heap->readSnapshotSection(r.get(), 57);
  EXPECT_FALSE(r->isFailed());
  EXPECT_EQ(reader.heap->recordCount(), 0);
  EXPECT_NE(reader.heap->_recordFile, nullptr);
}


} // namespace
} // namespace mervolant
