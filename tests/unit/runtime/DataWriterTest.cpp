#include "runtime/DataWriter.h"

#include <functional>

#include <gtest/gtest.h>

#include "runtime/StreamTestSupport.h"

namespace mervolant {
namespace {

using test::Bytes;
using test::bytesOf;
using test::RecordingWriter;

constexpr int kBuffer = DataWriter::kBufferSize;

struct EncodingCase {
  const char* name;
  std::function<void(DataWriter&)> write;
  Bytes expected;
};

TEST(DataWriterTest, EncodesEachFormExactly) {
  const EncodingCase cases[] = {
      {"byte", [](DataWriter& w) { w.writeByte(0x1FF); }, bytesOf({0xFF})},
      {"booleans", [](DataWriter& w) { w.writeBoolean(true); w.writeBoolean(false); }, bytesOf({1, 0})},
      {"short big-endian", [](DataWriter& w) { w.writeShort(0xA1B2); }, bytesOf({0xA1, 0xB2})},
      {"int big-endian", [](DataWriter& w) { w.writeInt(0x01020304); }, bytesOf({1, 2, 3, 4})},
      {"negative int", [](DataWriter& w) { w.writeInt(-2); }, bytesOf({0xFF, 0xFF, 0xFF, 0xFE})},
      {"long high half first", [](DataWriter& w) { w.writeLong(0x0102030405060708LL); },
       bytesOf({1, 2, 3, 4, 5, 6, 7, 8})},
      {"raw long in host order", [](DataWriter& w) { w.writeRawLong(0x0102030405060708LL); },
       bytesOf({8, 7, 6, 5, 4, 3, 2, 1})},
      {"id width 8", [](DataWriter& w) { w.writeId(0x0000000500000002ULL, 8); }, bytesOf({2, 0, 0, 0, 5, 0, 0, 0})},
      {"id width 4, low half", [](DataWriter& w) { w.writeId(0xABCD000000000002ULL, 4); }, bytesOf({2, 0, 0, 0})},
      {"id width 4, low half zero", [](DataWriter& w) { w.writeId(0x0000000500000000ULL, 4); },
       bytesOf({5, 0, 0, 0})},
      {"null string", [](DataWriter& w) { w.writeString(nullptr, 5); }, bytesOf({0, 0})},
      {"empty string", [](DataWriter& w) { w.writeString("", 0); }, bytesOf({0, 0})},
      {"string uses the given length", [](DataWriter& w) { w.writeString("abcdef", 3); },
       bytesOf({0, 3, 'a', 'b', 'c'})},
      {"int-prefixed null", [](DataWriter& w) { w.writeIntPrefixedBytes(nullptr, 4); }, bytesOf({0, 0, 0, 0})},
      {"int-prefixed bytes", [](DataWriter& w) { w.writeIntPrefixedBytes("xy", 2); },
       bytesOf({0, 0, 0, 2, 'x', 'y'})},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    c.write(w);
    EXPECT_EQ(w.all(), c.expected) << c.name;
    EXPECT_FALSE(w.isFailed()) << c.name;
  }
}

TEST(DataWriterTest, RefusesIdWidthsOtherThanFourAndEight) {
  for (int width : {0, 2, 3, 9, 16, -8}) {
    RecordingWriter w;
    w.writeId(0x1122334455667788ULL, width);
    EXPECT_TRUE(w.all().empty()) << width;
    EXPECT_TRUE(w.isFailed()) << width;
  }
}

TEST(DataWriterTest, OverlongStringIsCutToTheCountItCarries) {
  // The cut never splits a character: a multi-byte sequence that does not
  // fit whole is left out.
  const std::string euro = "\xE2\x82\xAC";
  const struct {
    std::string text;
    int count;
  } cases[] = {
      {std::string(70000, 'q'), 65535},
      {std::string(65535, 'a') + euro, 65535},  // the cut falls before the sequence
      {std::string(65534, 'a') + euro, 65534},  // only its first byte would fit
      {std::string(65533, 'a') + euro, 65533},  // its last byte would not fit
      {std::string(65533, 'a') + "\x80\x80\x80\x80", 65535},  // not UTF-8: cut by bytes
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    w.writeString(c.text.data(), static_cast<int>(c.text.size()));
    Bytes out = w.all();
    ASSERT_EQ(out.size(), 2u + static_cast<std::size_t>(c.count)) << c.text.size();
    EXPECT_EQ((out[0] << 8) | out[1], c.count) << c.text.size();
    EXPECT_EQ(Bytes(out.begin() + 2, out.end()), Bytes(c.text.begin(), c.text.begin() + c.count)) << c.text.size();
  }
}

TEST(DataWriterTest, FullBufferGoesToTheSinkOnlyWhenTheNextValueArrives) {
  RecordingWriter w;
  for (int i = 0; i < kBuffer; ++i) {
    w.writeByte(i);
  }
  EXPECT_TRUE(w.calls.empty());
  EXPECT_EQ(w.getCount(), kBuffer);
  w.writeByte(7);
  ASSERT_EQ(w.calls, std::vector<int>{kBuffer});
  EXPECT_EQ(w.getCount(), 1);
  w.flush();
  w.flush();  // nothing left: no empty sink call
  EXPECT_EQ(w.calls, (std::vector<int>{kBuffer, 1}));
}

TEST(DataWriterTest, ValueThatDoesNotFitFlushesWhatIsBufferedFirst) {
  RecordingWriter w;
  Bytes head(kBuffer - 2, 0xEE);
  w.writeBytes(head.data(), static_cast<int>(head.size()));
  w.writeInt(0x0A0B0C0D);  // needs 4, only 2 left
  EXPECT_EQ(w.calls, std::vector<int>{kBuffer - 2});
  w.writeLong(0x1111111122222222LL);  // two int steps, both fit
  EXPECT_EQ(w.calls.size(), 1u);
  Bytes out = w.all();
  ASSERT_EQ(out.size(), head.size() + 12);
  EXPECT_EQ(Bytes(out.end() - 12, out.end()),
            bytesOf({0x0A, 0x0B, 0x0C, 0x0D, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22}));
}

TEST(DataWriterTest, LongWithRoomForOneHalfEndsThePieceAfterItsHighHalf) {
  RecordingWriter w;
  Bytes head(kBuffer - 4, 0xEE);
  w.writeBytes(head.data(), static_cast<int>(head.size()));
  w.writeLong(0x1111111122222222LL);
  ASSERT_EQ(w.calls, std::vector<int>{kBuffer});
  EXPECT_EQ(Bytes(w.received.end() - 4, w.received.end()), bytesOf({0x11, 0x11, 0x11, 0x11}));
  EXPECT_EQ(w.getCount(), 4);
  EXPECT_EQ(w.all().size(), head.size() + 8);
  EXPECT_EQ(Bytes(w.received.end() - 4, w.received.end()), bytesOf({0x22, 0x22, 0x22, 0x22}));
}

TEST(DataWriterTest, StringThatDoesNotFitWholeKeepsTheFlushRuleOfItsCountAndBytes) {
  struct Case {
    const char* name;
    int room;                       // bytes left in the buffer before the string
    std::vector<int> calls;         // sink calls the string causes
  };
  const Case cases[] = {
      {"count and bytes fit exactly", 7, {}},
      {"count fits, bytes do not", 6, {kBuffer - 4}},
      {"count does not fit", 1, {kBuffer - 1}},
  };
  for (const Case& c : cases) {
    RecordingWriter w;
    Bytes head(static_cast<std::size_t>(kBuffer - c.room), 0xEE);
    w.writeBytes(head.data(), static_cast<int>(head.size()));
    w.writeString("abcde", 5);
    EXPECT_EQ(w.calls, c.calls) << c.name;
    Bytes out = w.all();
    ASSERT_EQ(out.size(), head.size() + 7) << c.name;
    EXPECT_EQ(Bytes(out.end() - 7, out.end()), bytesOf({0, 5, 'a', 'b', 'c', 'd', 'e'})) << c.name;
  }
}

TEST(DataWriterTest, BlocksLargerThanTheBufferBypassIt) {
  Bytes block(kBuffer + 1, 0x5A);
  {
    RecordingWriter w;
    w.writeBytes(block.data(), static_cast<int>(block.size()));
    ASSERT_EQ(w.calls, std::vector<int>{kBuffer + 1});
    EXPECT_EQ(w.sources[0], block.data());  // the caller's block, not a copy
    EXPECT_EQ(w.getCount(), 0);
  }
  {
    RecordingWriter w;
    Bytes ten(10, 1);
    w.writeBytes(ten.data(), 10);
    w.writeBytes(block.data(), static_cast<int>(block.size()));
    ASSERT_EQ(w.calls, (std::vector<int>{10, kBuffer + 1}));
    EXPECT_TRUE(w.isOwnBuffer(w.sources[0]));
    EXPECT_EQ(w.sources[1], block.data());
  }
  {
    // A block that exactly fills the buffer stays in it until the next value.
    RecordingWriter w;
    Bytes ten(10, 1);
    Bytes rest(kBuffer - 10, 2);
    w.writeBytes(ten.data(), 10);
    w.writeBytes(rest.data(), kBuffer - 10);
    EXPECT_TRUE(w.calls.empty());
    EXPECT_EQ(w.getCount(), kBuffer);
    w.writeByte(3);
    EXPECT_EQ(w.calls, std::vector<int>{kBuffer});
  }
  {
    // A block that fits the buffer but not behind its contents flushes and is copied.
    RecordingWriter w;
    Bytes ten(10, 1);
    Bytes exact(kBuffer, 2);
    w.writeBytes(ten.data(), 10);
    w.writeBytes(exact.data(), kBuffer);
    EXPECT_EQ(w.calls, std::vector<int>{10});
    EXPECT_EQ(w.getCount(), kBuffer);
  }
}

TEST(DataWriterTest, FailingSinkSetsFailedAndLaterWritesStillReachIt) {
  RecordingWriter w;
  w.refuse = true;
  w.writeInt(1);
  w.flush();
  EXPECT_TRUE(w.isFailed());
  w.refuse = false;
  w.writeInt(2);
  w.flush();
  EXPECT_EQ(w.calls.size(), 2u);
  EXPECT_TRUE(w.isFailed());  // never cleared
  EXPECT_EQ(w.received, bytesOf({0, 0, 0, 2}));
}

} // namespace
} // namespace mervolant
