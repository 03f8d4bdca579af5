/*
 * Checks the byte forms in which thread records are written and read back: the description with
 * its state history, the call trees, the thread dumps and the entries for the monitor list.
 * sampleThread supplies a filled record, and the tests either check bytes at computed offsets or
 * read the data into another record and compare fields. Reading depends on a layout version, so
 * one test assembles older and other layouts by hand. The last test stores two dead threads in one
 * temporary file and fetches them by offset.
 */
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "cpu/CallStackTree.h"
#include "cpu/ThreadData.h"
#include "cpu/TreeTestSupport.h"
#include "runtime/FileDataReader.h"

namespace mervolant {
namespace {

using test::describe;
using test::fakeMethod;

std::int64_t longAt(const std::vector<char>& b, std::size_t at) {
  std::int64_t v = 0;
  // Longs are stored high byte first. The cast keeps a byte above 127 from being sign-extended
  // over the bytes already collected, and at() throws if the record is too short.
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b.at(at + i));
  return v;
}

// The caller owns the record and has to delete it.
ThreadData* sampleThread() {
  auto* t = new ThreadData();
  t->_threadInfo = new ThreadInfo(t, "worker", "main", "", 500);
  t->_threadInfo->threadId = 42;
  // The two history lists run in parallel: the state at an index belongs to the time at the same
  // index, so they must keep equal lengths.
  t->_threadInfo->historyStates = {THREAD_RUNNABLE, THREAD_WAITING};
  t->_threadInfo->historyTimes = {123, 200};
  t->_cpuTime = 777;
  CallStackTree* a = t->_cpuRoot->addChild(fakeMethod(1), 3, &t->_pool);
  a->addChild(fakeMethod(2), 4, &t->_pool)->time = 30;
  a->time = 50;
  a->count = 2;
  a->addBlockedTime(9, 1);
  t->_probeEventRoot->addChild(fakeMethod(3), 1, &t->_pool)->addFlags(4);
  t->_timing.waitingTime = 12;
  t->_timing.waitingCount = 1;
  t->_threadDumps.push_back({1000, THREAD_BLOCKED, new std::vector<FrameRecord>{{fakeMethod(1), 3}, {fakeMethod(2), 4}}});
  return t;
}

TEST(ThreadInfo, TimesAreNoEarlierThanTheSessionAndHistoryIsInMicroseconds) {
  ThreadData owner;
  ThreadInfo info(&owner, "t", "g", "", 500);
  info.historyStates = {THREAD_RUNNABLE};
  info.historyTimes = {123};
  CharVectorDataWriter w(nullptr, nullptr);
  info.write(w, true, 1000);
  std::vector<char> b = test::written(w);
  // id 8, "t" 3, "g" 3, "" 2, thread id 8, start 8, end 8, cpu 8, n 4, state 1, time 8
  EXPECT_EQ(longAt(b, 24), 1000);  // started before the session
  EXPECT_EQ(longAt(b, 32), -1);    // alive
  EXPECT_EQ(b.at(52), THREAD_RUNNABLE);
  // Stored history times are multiplied by 10000 on writing: 123 becomes 1230000 microseconds.
  EXPECT_EQ(longAt(b, 53), 1230000);
  EXPECT_TRUE(info.historyStates.empty());  // the history is sent once
  info.endTime = 900;
  CharVectorDataWriter w2(nullptr, nullptr);
  info.write(w2, false, 1000);
  // The end time 900 also lies before the session and is raised to 1000. The unset end time above
  // stays -1 instead of being raised.
  EXPECT_EQ(longAt(test::written(w2), 32), 1000);
}

TEST(ThreadData, RecordRoundTripKeepsTreesDumpsAndDescription) {
  ThreadData* t = sampleThread();
  CharVectorDataWriter w(nullptr, nullptr);
  t->writeThreadData(w, t->_cpuRoot, 0);
  std::vector<char> bytes = test::written(w);

  ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
  reader.setIdSize(8);
  // The method records of the writing process are known to the reader.
  for (int i = 1; i <= 3; ++i) {
    // Each writer's method is mapped to a different one here, 1 to 11 and so on. The checks below
    // can then tell a translated reference from a raw address that was merely copied.
    reader.mapId(reinterpret_cast<std::uintptr_t>(fakeMethod(i)), fakeMethod(i + 10), ID_METHOD);
  }
  ThreadData back;
  back.read(reader, 57);
  reader.resolveIdRefs();
  // Nothing may be left over, otherwise the reader and the writer disagree about the layout.
  EXPECT_EQ(reader.available(), 0);
  ASSERT_NE(back._threadInfo, nullptr);
  EXPECT_STREQ(back._threadInfo->name, "worker");
  EXPECT_STREQ(back._threadInfo->group, "main");
  EXPECT_EQ(back._threadInfo->threadId, 42);
  EXPECT_EQ(back._threadInfo->historyTimes, (std::vector<std::uint32_t>{123, 200}));
  EXPECT_EQ(back._cpuTime.get(), 777);
  EXPECT_EQ(back._timing.waitingTime.get(), 12);
  // Reading also registers the new record under the address of the old one, so references to the
  // thread can be resolved later.
  EXPECT_EQ(reader.mappedObject(reinterpret_cast<std::uintptr_t>(t), ID_THREAD), &back);
  CallStackTree* a = back._cpuRoot->getFirstChild();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->method, fakeMethod(11));
  EXPECT_EQ(a->time.get(), 50);
  EXPECT_EQ(a->getTiming()->blockedTime.get(), 9);
  ASSERT_NE(back._probeEventRoot->getFirstChild(), nullptr);
  EXPECT_EQ(back._probeEventRoot->getFirstChild()->method, fakeMethod(13));
  ASSERT_EQ(back._threadDumps.size(), 1u);
  EXPECT_EQ(back._threadDumps[0].state, THREAD_BLOCKED);
  ASSERT_EQ(back._threadDumps[0].frames->size(), 2u);
  EXPECT_EQ((*back._threadDumps[0].frames)[1].method, fakeMethod(12));
  delete t;
}

TEST(ThreadData, OldAndOtherLayoutsChooseTheirTreeMasks) {
  // A version-18 record: mask 255 (with ids), no probe-event tree, no dumps.
  // A version-10001 record: mask 182, the excluded byte only.
  auto encode = [](int version) {
    CharVectorDataWriter w(nullptr, nullptr);
    w.writeRawLong(0x77);  // the record
    w.writeRawLong(0x77);  // its description's owner
    w.writeString("n");
    w.writeString("g");
    if (version < 10001) w.writeString("p");
    if (version < 10001 && version >= 36) w.writeLong(5);
    w.writeLong(100);
    w.writeLong(-1);
    if (version < 10001) w.writeLong(8);
    w.writeInt(0);
    if (version < 10001 && version >= 11) {
      w.writeRawLong(0);
      w.writeInt(0);
    }
    w.writeByte(1);  // a CPU tree: one child with time 40
    w.writeByte(1);
    w.writeByte(0);
    if (version == 18) w.writeRawLong(0x1234);  // id
    w.writeRawLong(0);                          // method
    w.writeShort(6);
    w.writeLong(40);
    if (version == 18) w.writeInt(3);  // count
    if (version == 18) w.writeByte(0);  // legacy mark
    w.writeByte(0);                      // timing
    w.writeByte(0);
    if (version == 18) w.writeRawLong(0x1235);
    w.writeRawLong(0);
    w.writeShort(0);
    w.writeLong(0);
    if (version == 18) w.writeInt(0);
    if (version == 18) w.writeByte(0);
    w.writeByte(0);
    if (version == 10001) {
      w.writeByte(1);  // excluded
    } else {
      w.writeByte(0);  // reset pending
      w.writeByte(1);  // excluded
      w.writeLong(9);
      w.writeInt(0);
      w.writeLong(0);
      w.writeInt(0);
      w.writeLong(0);
      w.writeInt(0);
      w.writeLong(0);
      w.writeLong(0);  // the mark of versions 19..37 is absent at 18
    }
    // This closing value is read back after the record. It only matches if the reader consumed
    // exactly the bytes that the version calls for.
    w.writeInt(0x5A5A5A5A);
    return test::written(w);
  };
  for (int version : {18, 10001}) {
    SCOPED_TRACE(version);
    std::vector<char> bytes = encode(version);
    // The closing int takes the last 4 bytes, so the 8 bytes before it are the long to drop.
    if (version == 18) bytes.erase(bytes.end() - 12, bytes.end() - 4);  // no mark long
    ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
    reader.setIdSize(8);
    ThreadData back;
    back.read(reader, version);
    EXPECT_EQ(reader.readInt(), 0x5A5A5A5A);
    CallStackTree* c = back._cpuRoot->getFirstChild();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->time.get(), 40);
    EXPECT_EQ(c->line, 6);
    // The layout of 10001 carries neither a count nor a CPU time, so both keep their zero
    // defaults.
    EXPECT_EQ(c->count.get(), version == 18 ? 3u : 0u);
    EXPECT_TRUE(back._excluded.load());
    EXPECT_EQ(back._cpuTime.get(), version == 18 ? 9 : 0);
    EXPECT_EQ(back._threadInfo->creator, nullptr);
    if (version == 10001) {
      EXPECT_STREQ(back._threadInfo->parentGroup, "");
    }
  }
}

TEST(ThreadData, DumpsAndNamesOfTheMonitorList) {
  ThreadData plain;
  CharVectorDataWriter w(nullptr, nullptr);
  plain.writeThreadDumps(w, true);
  // A thread without dumps is written as a single zero byte.
  EXPECT_EQ(test::written(w), std::vector<char>{0});

  CharVectorDataWriter names(nullptr, nullptr);
  plain.writeNameAndStatistics(names);
  std::vector<char> b = test::written(names);
  ASSERT_GE(b.size(), 14u);
  // One byte and a two-byte length come before the text, so the 11 characters of the name occupy
  // indexes 3 to 13.
  EXPECT_EQ(std::string(b.begin() + 3, b.begin() + 14), "main [main]");

  ThreadData* t = sampleThread();
  std::string longName(3000, 'x');
  t->_threadInfo->setName(longName.c_str());
  CharVectorDataWriter named(nullptr, nullptr);
  t->writeNameAndStatistics(named);
  std::vector<char> nb = test::written(named);
  // The length 3007 is 11 * 256 + 191. As a signed char the low byte would be negative and spoil
  // the result, hence the casts.
  int length = (static_cast<unsigned char>(nb[1]) << 8) | static_cast<unsigned char>(nb[2]);
  EXPECT_EQ(length, 3000 + 7);  // "x... [main]" whole
  EXPECT_EQ(nb.size(), 1u + 2 + 3007 + 48);
  CharVectorDataWriter dumps(nullptr, nullptr);
  t->writeThreadDumps(dumps, true);
  EXPECT_EQ(test::written(dumps).size(), 1u + 8 + 4 + 2 * 11 + 1 + 1);
  // Writing with true hands the dumps over and empties the list, so a second call would not send
  // them again.
  EXPECT_TRUE(t->_threadDumps.empty());
  delete t;
}

TEST(ThreadData, DeadThreadRecordsAreReadBackByOffset) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ThreadData* first = sampleThread();
  ThreadData* second = sampleThread();
  // The extra child makes the two trees differ, so a record read from the wrong offset would show.
  // Dropping the probe tree covers a record where that tree is absent.
  second->_cpuRoot->addChild(fakeMethod(5), 1, &second->_pool)->time = 5;
  delete second->_probeEventRoot;
  second->_probeEventRoot = nullptr;
  std::string firstTree = describe(first->_cpuRoot), secondTree = describe(second->_cpuRoot);
  std::string firstProbe = describe(first->_probeEventRoot, 114);
  {
    CharVectorDataWriter w(nullptr, nullptr);
    writeDeadThreadData(first, w);
    first->_deadFileOffset = 0;
    std::vector<char> one = test::written(w);
    // The writer is emptied so that the second buffer holds only its own record. Its file offset
    // is then the size of the first.
    w.clear();
    writeDeadThreadData(second, w);
    second->_deadFileOffset = static_cast<std::int64_t>(one.size());
    std::vector<char> two = test::written(w);
    std::fwrite(one.data(), 1, one.size(), f);
    std::fwrite(two.data(), 1, two.size(), f);
    // C streams need a flush or a seek between writing and reading on the same handle.
    std::fflush(f);
  }
  for (ThreadData* t : {first, second}) {
    t->_cpuRoot->deleteTree();
    t->_cpuRoot = nullptr;
    if (t->_probeEventRoot != nullptr) t->_probeEventRoot->deleteTree();
    t->_probeEventRoot = nullptr;
  }
  FileDataReader reader(f);
  // The second record is read first, so the reads succeed only if each one seeks to its own offset
  // instead of carrying on from the last position.
  readDeadThreadData(second, reader);
  readDeadThreadData(first, reader);
  // Children come back reversed.
  EXPECT_EQ(describe(first->_cpuRoot, 126, true), firstTree);
  EXPECT_EQ(describe(second->_cpuRoot, 126, true), secondTree);
  ASSERT_NE(first->_probeEventRoot, nullptr);
  EXPECT_EQ(describe(first->_probeEventRoot, 114, true), firstProbe);
  EXPECT_EQ(second->_probeEventRoot, nullptr);

  testing::internal::CaptureStderr();
  // A negative offset makes the seek fail. The record must then still get an empty root, so code
  // that walks the tree has a node to start from.
  first->_deadFileOffset = -5;
  readDeadThreadData(first, reader);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: could not seek dead threads temp file"), std::string::npos);
  ASSERT_NE(first->_cpuRoot, nullptr);
  EXPECT_EQ(first->_cpuRoot->getFirstChild(), nullptr);
  std::fclose(f);
  delete first;
  delete second;
}

} // namespace
} // namespace mervolant
