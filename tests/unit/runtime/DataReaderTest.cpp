#include "runtime/DataReader.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "runtime/ByteArrayDataReader.h"
#include "runtime/FileDataReader.h"
#include "runtime/StreamTestSupport.h"

namespace mervolant {
namespace {

using test::Bytes;
using test::bytesOf;

struct Freed {
  void operator()(char* p) const { std::free(p); }
};
using OwnedText = std::unique_ptr<char, Freed>;

TEST(DataReaderTest, DecodesEachFormExactly) {
  Bytes in = bytesOf({0xFF,                                     // byte
                      0xA1, 0xB2,                               // short
                      0x01, 0x02, 0x03, 0x04,                   // int
                      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // long
                      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // raw long
                      0x00, 0x03, 'a', 'b', 'c',                // string
                      0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00});  // id of 8
  ByteArrayDataReader r(in.data(), static_cast<int>(in.size()));
  EXPECT_EQ(r.readByte(), -1);
  EXPECT_EQ(r.readShort() & 0xFFFF, 0xA1B2);
  EXPECT_EQ(r.readInt(), 0x01020304);
  EXPECT_EQ(r.readLong(), 0x0102030405060708LL);
  EXPECT_EQ(r.readRawLong(), 0x0102030405060708LL);
  OwnedText s(r.readString());
  EXPECT_STREQ(s.get(), "abc");
  EXPECT_EQ(r.readId(), 0x0000000500000002ULL);
  EXPECT_FALSE(r.isFailed());
  EXPECT_EQ(r.available(), 0);
}

TEST(DataReaderTest, FourByteIdsAreZeroExtended) {
  Bytes in = bytesOf({0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
  ByteArrayDataReader r(in.data(), static_cast<int>(in.size()));
  r.setIdSize(4);
  EXPECT_EQ(r.readId(), 1u);
  EXPECT_EQ(r.readId(), 0xFFFFFFFFull);
}

TEST(DataReaderTest, ReadPastTheLimitFailsAndEveryLaterReadIsZero) {
  Bytes in = bytesOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  ByteArrayDataReader r(in.data(), 10);
  EXPECT_EQ(r.readLong(), 0x0102030405060708LL);
  EXPECT_EQ(r.readInt(), 0);  // 2 bytes left, 4 asked: nothing taken
  EXPECT_TRUE(r.isFailed());
  EXPECT_EQ(r.getPosition(), 8);
  EXPECT_EQ(r.readByte(), 0);  // two bytes are left, but the reader has failed
  EXPECT_EQ(r.readShort(), 0);
  EXPECT_EQ(r.readRawLong(), 0);
  OwnedText s(r.readString());
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s.get(), "");
  EXPECT_EQ(r.getPosition(), 8);
}

TEST(DataReaderTest, WithoutLimitNeverFails) {
  // Values of every form, read from a reader that has no limit to test.
  Bytes in = bytesOf({0x00, 0x00, 0x00, 0x07,                          // int
                      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // long
                      0x00, 0x02, 'h', 'i',                            // string
                      0xFE, 0x80, 0x01});                              // byte, short
  ByteArrayDataReader r(in.data(), -1);
  EXPECT_EQ(r.readInt(), 7);
  EXPECT_EQ(r.readLong(), 0x0102030405060708LL);
  OwnedText s(r.readString());
  EXPECT_STREQ(s.get(), "hi");
  EXPECT_EQ(r.readByte(), -2);
  EXPECT_EQ(r.readShort(), static_cast<std::int16_t>(0x8001));
  EXPECT_FALSE(r.isFailed());
  EXPECT_EQ(r.getPosition(), static_cast<int>(in.size()));
}

TEST(DataReaderTest, RePointedReaderReadsTheNewDataFromItsStart) {
  ByteArrayDataReader r(nullptr, 0);  // as a connection creates it: no data yet
  EXPECT_EQ(r.available(), 0);
  Bytes first = bytesOf({0, 0, 0, 7, 0xAA});
  r.setData(first.data(), 4);
  EXPECT_EQ(r.readInt(), 7);
  EXPECT_EQ(r.available(), 0);
  Bytes second = bytesOf({0, 9});
  r.setData(second.data(), 2);
  EXPECT_EQ(r.getPosition(), 0);
  EXPECT_EQ(r.available(), 2);
  EXPECT_EQ(r.readShort(), 9);
  EXPECT_FALSE(r.isFailed());
  r.setData(nullptr, 0);
  EXPECT_EQ(r.readByte(), 0);
  EXPECT_TRUE(r.isFailed());
}

TEST(DataReaderTest, StringCountLargerThanWhatRemainsIsRefused) {
  Bytes in = bytesOf({0x00, 0x00, 0xFF, 0xF0, 'a', 'b'});
  ByteArrayDataReader r(in.data(), static_cast<int>(in.size()));
  OwnedText empty(r.readString());
  EXPECT_STREQ(empty.get(), "");
  EXPECT_FALSE(r.isFailed());
  OwnedText damaged(r.readString());
  EXPECT_STREQ(damaged.get(), "");
  EXPECT_TRUE(r.isFailed());
}

TEST(DataReaderTest, IdSizesOtherThanFourAndEightAreRefused) {
  for (int size : {0, -1, 3, 9, 16, 1000}) {
    Bytes in(32, 0xAB);
    ByteArrayDataReader r(in.data(), static_cast<int>(in.size()));
    r.setIdSize(size);
    EXPECT_TRUE(r.isFailed()) << size;
    EXPECT_EQ(r.getIdSize(), 8) << size;
    EXPECT_EQ(r.readId(), 0u) << size;
    ASSERT_NE(r.getIdMap(), nullptr) << size;
  }
}

struct Node {
  Node* parent = nullptr;
  Node* sibling = nullptr;
};

TEST(DataReaderTest, ReferencesAreRemappedAndForwardReferencesPatched) {
  Node first;
  Node second;
  // Written: old ids 0x100 (first) and 0x200 (second); first refers forward
  // to 0x200, second back to 0x100 and to 0x300, which never appears; 0 is
  // a missing reference.
  test::RecordingWriter w;
  w.writeRawLong(0x100);
  w.writeRawLong(0x200);  // first.parent
  w.writeRawLong(0);      // first.sibling
  w.writeRawLong(0x200);
  w.writeRawLong(0x100);  // second.parent
  w.writeRawLong(0x300);  // second.sibling
  Bytes in = w.all();
  ByteArrayDataReader r(in.data(), static_cast<int>(in.size()));
  r.setIdSize(8);
  r.mapId(r.readId(), &first, ID_NODE);
  r.readIdRef(&first.parent, ID_NODE);
  r.readIdRef(&first.sibling, ID_NODE);
  EXPECT_EQ(first.parent, nullptr) << "an id not known yet is never in the slot";
  r.mapId(r.readId(), &second, ID_NODE);
  r.readIdRef(&second.parent, ID_NODE);
  r.readIdRef(&second.sibling, ID_NODE);
  EXPECT_EQ(second.parent, &first);  // known at once
  EXPECT_EQ(first.sibling, nullptr);
  EXPECT_EQ(second.sibling, nullptr);
  EXPECT_EQ(r.resolveIdRefs(), 1) << "0x300 is left null";
  EXPECT_EQ(first.parent, &second);
  EXPECT_EQ(second.sibling, nullptr);
  EXPECT_EQ(r.unresolvedIdRefs(), 1);
  EXPECT_FALSE(r.isFailed());
}

// An id that names an object of another kind resolves to nothing, at once
// or later, and counts as unresolved; so does an unknown id mapped at once.
TEST(DataReaderTest, ReferencesResolveOnlyToObjectsOfTheirKind) {
  Node thread;
  Node method;
  test::RecordingWriter w;
  for (std::int64_t id : {0x10, 0x20, 0x10, 0x30, 0x20}) w.writeRawLong(id);
  Bytes in = w.all();
  ByteArrayDataReader r(in.data(), static_cast<int>(in.size()));
  r.setIdSize(8);
  r.mapId(0x10, &thread, ID_THREAD);
  Node* a = &thread;
  Node* b = &thread;
  r.readIdRef(&a, ID_METHOD);  // 0x10 is a thread
  r.readIdRef(&b, ID_METHOD);  // 0x20 not known yet
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  r.mapId(0x20, &method, ID_METHOD);
  EXPECT_EQ(r.readMappedId(ID_THREAD), &thread);
  EXPECT_EQ(r.readMappedId(ID_THREAD), nullptr);  // 0x30
  EXPECT_EQ(r.readMappedId(ID_THREAD), nullptr);  // 0x20 is a method
  EXPECT_EQ(r.resolveIdRefs(), 1);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, &method);
  EXPECT_EQ(r.unresolvedIdRefs(), 3);
  EXPECT_EQ(r.mappedObject(0x10, ID_THREAD), &thread);
  EXPECT_EQ(r.mappedObject(0x10, ID_NODE), nullptr);
  // An optional reference (a record a stream may leave out) is not counted.
  test::RecordingWriter more;
  more.writeRawLong(0x40);
  more.writeRawLong(0x50);
  Bytes tail = more.all();
  ByteArrayDataReader o(tail.data(), static_cast<int>(tail.size()));
  o.setIdSize(8);
  Node* optional = &thread;
  o.readIdRef(&optional, ID_THREAD, false);
  EXPECT_EQ(o.readMappedId(ID_THREAD, false), nullptr);
  EXPECT_EQ(o.resolveIdRefs(), 0);
  EXPECT_EQ(optional, nullptr);
  EXPECT_EQ(o.unresolvedIdRefs(), 0);
  r.setIdSize(8);
  EXPECT_EQ(r.unresolvedIdRefs(), 0) << "a new id space";
  EXPECT_EQ(r.mappedObject(0x10, ID_THREAD), nullptr);
}

TEST(DataReaderTest, BeforeSetIdSizeTheRawIdStaysInTheSlot) {
  Bytes in = bytesOf({0x34, 0x12, 0, 0, 0, 0, 0, 0});
  ByteArrayDataReader r(in.data(), static_cast<int>(in.size()));
  Node* slot = nullptr;
  r.readIdRef(&slot, ID_NODE);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slot), 0x1234u);
  r.resolveIdRefs();  // nothing queued
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slot), 0x1234u);
  EXPECT_EQ(r.getIdMap(), nullptr);
}

class FileDataReaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    file = std::tmpfile();
    ASSERT_NE(file, nullptr);
  }
  void TearDown() override { std::fclose(file); }
  std::FILE* file = nullptr;
};

TEST_F(FileDataReaderTest, ValuesAcrossBlockBoundariesAndTheEndOfTheFile) {
  // 8190 filler bytes put the int across the first 8192-byte block boundary.
  Bytes content(8190, 0);
  Bytes tail = bytesOf({0x11, 0x22, 0x33, 0x44, 0x00, 0x02, 'o', 'k', 0x7F});
  content.insert(content.end(), tail.begin(), tail.end());
  std::fwrite(content.data(), 1, content.size(), file);
  std::rewind(file);
  FileDataReader r(file);
  Bytes skip(8190);
  EXPECT_EQ(r.readFully(skip.data(), 8190), 8190);
  EXPECT_EQ(r.readInt(), 0x11223344);
  OwnedText s(r.readString());
  EXPECT_STREQ(s.get(), "ok");
  EXPECT_FALSE(r.isFailed());
  EXPECT_EQ(r.readInt(), 0);  // one byte left: the end of the file fails the read
  EXPECT_TRUE(r.isFailed());
  EXPECT_EQ(r.readByte(), 0);
  EXPECT_EQ(r.getPosition(), static_cast<std::int64_t>(content.size()));
}

TEST_F(FileDataReaderTest, StringsAcrossTheBlockBoundary) {
  // Filler before the string "hello": its count split by the boundary, its
  // bytes split by it, and the string whole at the end of the first block.
  for (int filler : {8191, 8188, 8185}) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    Bytes content(static_cast<std::size_t>(filler), 0);
    Bytes text = bytesOf({0x00, 0x05, 'h', 'e', 'l', 'l', 'o', 0x00, 0x00, 0x00, 0x2A});
    content.insert(content.end(), text.begin(), text.end());
    std::fwrite(content.data(), 1, content.size(), f);
    std::rewind(f);
    FileDataReader r(f);
    Bytes skip(static_cast<std::size_t>(filler));
    EXPECT_EQ(r.readFully(skip.data(), filler), filler);
    OwnedText s(r.readString());
    EXPECT_STREQ(s.get(), "hello") << filler;
    EXPECT_EQ(r.readInt(), 42) << filler;
    EXPECT_FALSE(r.isFailed()) << filler;
    std::fclose(f);
  }
}

} // namespace
} // namespace mervolant
