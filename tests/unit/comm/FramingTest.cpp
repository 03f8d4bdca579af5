// The request loop over in-memory streams: framing, acknowledge bytes, reply
// header, end marker, damage and recovery.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "comm/Communicator.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/Crc32.h"

namespace mervolant {
namespace {

using Bytes = std::vector<unsigned char>;

// Writes the most significant byte first, so 0x01020304 becomes 01 02 03 04. The shift must stay
// signed: it runs 24, 16, 8, 0, and the loop ends when it drops to -8.
void putInt(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(v >> shift));
}

// A framed request: command, request value, sizes, CRC, payload.
Bytes request(int command, std::int32_t value, const Bytes& payload, std::int32_t s1, std::int32_t s2,
              std::int32_t s3, std::uint32_t crc) {
  // Sizes and CRC are written as given and never compared with the payload, which lets a test
  // build damaged requests. Six ints make 24 bytes before the payload.
  Bytes b;
  putInt(b, static_cast<std::uint32_t>(command));
  putInt(b, static_cast<std::uint32_t>(value));
  putInt(b, static_cast<std::uint32_t>(s1));
  putInt(b, static_cast<std::uint32_t>(s2));
  putInt(b, static_cast<std::uint32_t>(s3));
  putInt(b, crc);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The well-formed case: three equal size copies and the CRC of exactly these payload bytes.
Bytes request(int command, std::int32_t value, const Bytes& payload) {
  auto n = static_cast<std::int32_t>(payload.size());
  return request(command, value, payload, n, n, n, computeCrc32(payload.data(), payload.size()));
}

// Eight bytes without sizes, CRC or payload, the form in which the tests send commands 0 and 2.
Bytes unframed(int command, std::int32_t value) {
  Bytes b;
  putInt(b, static_cast<std::uint32_t>(command));
  putInt(b, static_cast<std::uint32_t>(value));
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The parentheses pick the count-and-value constructor; braces would make the two numbers elements
// of the vector.
Bytes zeros(int n) { return Bytes(static_cast<std::size_t>(n), 0); }

const Bytes kMarker(kRequestEndMarker, kRequestEndMarker + kRequestEndMarkerSize);

// Command 7 of this fixture echoes its payload's first int, and records what
// each handler call saw.
class TestCommunicator : public Communicator {
 public:
  // The reader gets a pointer into the member copy, because the argument is usually a temporary
  // that is gone once the constructor returns.
  TestCommunicator(const Bytes& input, bool acknowledge) : Communicator(nullptr), input_(input) {
    _acknowledge = acknowledge;
    setStreams(new CharVectorDataWriter(nullptr, nullptr),
               new ByteArrayDataReader(input_.data(), static_cast<int>(input_.size())));
  }

  // Each call is recorded before it is dispatched, so an empty list proves that the request loop
  // never got as far as the handler. Commands other than 7, 8 and 9 take the base class's path.
  bool handleCommand(int command) override {
    handled.push_back(command);
    if (command == 7) {
      // Has to come before readInt, which consumes the four bytes being counted.
      payloadAvailable.push_back(_reader->available());
      _writer->writeInt(_reader->readInt());
      return true;
    }
    if (command == 8) {  // reads past the end of its payload
      _reader->readLong();
      _reader->readLong();
      return true;
    }
    if (command == 9) return false;
    return Communicator::handleCommand(command);
  }
  bool connect(jobject) override { return true; }
  void disconnect() override {}

  // Flushes first so that buffered bytes are included. The cast holds because the constructor
  // installed this writer type. The result is a copy and stays unchanged while further requests
  // run.
  Bytes output() {
    flush();
    const auto& v = static_cast<CharVectorDataWriter*>(_writer)->getBytes();
    return Bytes(v.begin(), v.end());
  }

  std::vector<int> handled;
  std::vector<int> payloadAvailable;
  int pauses = 0;

 protected:
  // Returns at once and only counts, so a test can check that one damaged request causes one
  // pause.
  void pauseAfterDamage() override { ++pauses; }

 private:
  Bytes input_;
};

// The reply header of the fixture's session-less communicator: start time -1,
// the command, a clock value (skipped), the request value.
void expectHeader(const Bytes& out, std::size_t at, int command, std::int32_t value) {
  // The slices below reach up to at + 24, so the length is checked first. The layout is 8 bytes
  // start time, 4 command, 8 clock and 4 request value.
  ASSERT_GE(out.size(), at + 24);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[at + i], 0xFF) << "start time byte " << i;
  Bytes cmd, val;
  putInt(cmd, static_cast<std::uint32_t>(command));
  putInt(val, static_cast<std::uint32_t>(value));
  EXPECT_EQ(Bytes(out.begin() + at + 8, out.begin() + at + 12), cmd);
  EXPECT_EQ(Bytes(out.begin() + at + 20, out.begin() + at + 24), val);
}

TEST(CommRequestSize, MajorityOfThreeCopies) {
  struct Case {
    std::int32_t s1, s2, s3;
    bool ok;
    std::int32_t size;
  } cases[] = {
      {10, 10, 12, true, 10}, {10, 12, 10, true, 10}, {10, 12, 12, true, 12},
      {12, 10, 12, true, 12}, {10, 11, 12, false, 0}, {-5, -5, 3, true, -5},
  };
  // Any two equal copies win, whichever position the odd one has: 10, 12, 12 gives 12. The vote
  // does not judge the value, so -5, -5, 3 succeeds with -5; the range is refused later, as the
  // "negative size" damage case shows.
  for (const Case& c : cases) {
    std::int32_t size = 0;
    EXPECT_EQ(chooseRequestSize(c.s1, c.s2, c.s3, &size), c.ok) << c.s1 << " " << c.s2 << " " << c.s3;
    // Without a majority only the return value is checked, and nothing is required of size.
    if (c.ok) {
      EXPECT_EQ(size, c.size);
    }
  }
}

TEST(CommFraming, AnswersAcksHeaderHandlerAndMarker) {
  for (bool acknowledge : {true, false}) {
    TestCommunicator comm(request(7, 42, {0, 0, 1, 2}), acknowledge);
    EXPECT_TRUE(comm.processRequest());
    Bytes out = comm.output();
    std::size_t at = 0;
    // The first acknowledge byte answers the sizes and the second the CRC; the damage cases below
    // show them failing separately. Without acknowledging, the header starts at byte 0.
    if (acknowledge) {
      ASSERT_GE(out.size(), 2u);
      EXPECT_EQ(out[0], 0);
      EXPECT_EQ(out[1], 0);
      at = 2;
    }
    expectHeader(out, at, 7, 42);
    EXPECT_EQ(Bytes(out.begin() + at + 24, out.end()), concat({{0, 0, 1, 2}, kMarker}));
    EXPECT_EQ(comm.handled, std::vector<int>{7});
    EXPECT_EQ(comm.payloadAvailable, std::vector<int>{4});
    EXPECT_FALSE(comm._closed);
  }
}

TEST(CommFraming, EmptyPayloadHasCrcZeroAndRowlessCommandAnswersHeaderAndMarker) {
  TestCommunicator comm(request(5, 3, {}, 0, 0, 0, 0), true);
  EXPECT_TRUE(comm.processRequest());
  Bytes out = comm.output();
  // Two acknowledge bytes, the 24-byte header and the 8-byte marker leave no room for handler
  // output.
  ASSERT_EQ(out.size(), 2u + 24u + 8u);
  expectHeader(out, 2, 5, 3);
  EXPECT_EQ(Bytes(out.end() - 8, out.end()), kMarker);
}

TEST(CommFraming, HelloAnswersIdSizeWithoutMarker) {
  TestCommunicator comm(unframed(2, 9), true);
  EXPECT_TRUE(comm.processRequest());
  Bytes out = comm.output();
  // No acknowledge bytes precede this header although the fixture has them switched on, and the
  // handler is never called.
  ASSERT_EQ(out.size(), 24u + 5u);
  expectHeader(out, 0, 2, 9);
  EXPECT_EQ(Bytes(out.begin() + 24, out.end()), (Bytes{0, 0, 0, 8, 0}));
  EXPECT_TRUE(comm.handled.empty());
}

TEST(CommFraming, CloseCommandEndsTheLoopWithoutAnswer) {
  // The second request is valid on purpose: if the loop went on after command 0, it would show up
  // in handled and in the output.
  TestCommunicator comm(concat({unframed(0, 1), request(7, 1, {0, 0, 0, 1})}), true);
  EXPECT_TRUE(comm.run());
  EXPECT_TRUE(comm._closed);
  EXPECT_TRUE(comm.output().empty());
  EXPECT_TRUE(comm.handled.empty());
}

TEST(CommFraming, StopCommandsEndTheLoopAfterTheirReply) {
  struct Case {
    int command;
    bool kill, signal;
  } cases[] = {{23, false, false}, {46, true, false}, {48, false, true}};
  for (const Case& c : cases) {
    TestCommunicator comm(concat({request(c.command, 1, {}), request(7, 2, {0, 0, 0, 5})}), true);
    EXPECT_TRUE(comm.run());
    EXPECT_TRUE(comm._stop);
    EXPECT_EQ(comm._kill.load(), c.kill);
    EXPECT_EQ(comm._signal.load(), c.signal);
    EXPECT_EQ(comm.handled, std::vector<int>{c.command}) << "the next request stays unread";
    Bytes out = comm.output();
    ASSERT_GE(out.size(), 8u);
    EXPECT_EQ(Bytes(out.end() - 8, out.end()), kMarker);
  }
}

// The return value of run() tells this ending apart: false when a handler refuses, but true after
// a close, a stop command or a lost connection.
TEST(CommFraming, HandlerFalseEndsTheLoop) {
  TestCommunicator comm(concat({request(9, 1, {}), request(7, 2, {0, 0, 0, 5})}), true);
  EXPECT_FALSE(comm.run());
  EXPECT_EQ(comm.handled, std::vector<int>{9});
}

// Damage: the acknowledge bytes, no header, no handler, then recovery after a
// byte 1 that follows at least 901 zero bytes, and the next request served.
TEST(CommFraming, DamagedRequestsAreSkippedUntilTheRecoveryMark) {
  Bytes good = {0, 0, 0, 9};
  std::uint32_t goodCrc = computeCrc32(good.data(), good.size());
  struct Case {
    const char* name;
    Bytes damaged;
    Bytes acks;
  } cases[] = {
      {"wrong crc", request(7, 1, good, 4, 4, 4, goodCrc ^ 1), {0, 1}},
      // After damaged sizes the CRC field is not read: it counts as skipped
      // input, so it holds no zero bytes here.
      {"sizes disagree", request(7, 1, {}, 4, 5, 6, 0x11111111), {1}},
      {"negative size", request(7, 1, {}, -4, -4, -4, 0x11111111), {1}},
      {"oversized", request(7, 1, {}, kMaxPayloadSize + 1, kMaxPayloadSize + 1, kMaxPayloadSize + 1, 0x11111111),
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 900 zeros and a 1 do not end the recovery; non-zero bytes do not reset
    // the count; the 1 after the 901st zero does.
    Bytes input = concat({c.damaged, zeros(500), {7, 7}, zeros(400), {1}, zeros(1), {1}, request(7, 2, good)});
    // In the wrong CRC case the payload counts as read, not as skipped input. Were its three zeros
    // counted, the first 1 would follow 903 zeros and end the recovery too early, and the next
    // request would be read from the wrong byte.
    TestCommunicator comm(input, true);
    // A single call covers both the damage and the recovery, and leaves the input at the first
    // byte of the next request.
    EXPECT_TRUE(comm.processRequest());
    EXPECT_EQ(comm.output(), c.acks);
    EXPECT_EQ(comm.pauses, 1);
    EXPECT_TRUE(comm.handled.empty());
    EXPECT_FALSE(comm._closed);
    EXPECT_TRUE(comm.processRequest());
    EXPECT_EQ(comm.handled, std::vector<int>{7});
    Bytes out = comm.output();
    ASSERT_GE(out.size(), 12u);
    // Only the tail is compared: 4 echoed bytes and the 8-byte marker.
    EXPECT_EQ(Bytes(out.end() - 12, out.end()), concat({good, kMarker}));
  }
}

TEST(CommFraming, ConnectionEndingDuringRecoveryCloses) {
  // The sizes disagree, so recovery starts at the CRC field. Its 4 zero bytes and the 100 after
  // them stay below 901 and no 1 follows, so the input runs out first.
  TestCommunicator comm(concat({request(7, 1, {}, 1, 2, 3, 0), zeros(100)}), true);
  EXPECT_TRUE(comm.run());
  EXPECT_TRUE(comm._closed);
  EXPECT_TRUE(comm.handled.empty());
}

TEST(CommFraming, TruncatedRequestClosesWithoutCallingTheHandler) {
  Bytes full = request(7, 1, {0, 0, 0, 1});
  // The full request has 28 bytes. The cuts fall inside the request value (6), the second size
  // (14) and the CRC (22), and just before the last payload byte (27).
  for (std::size_t cut : {std::size_t{6}, std::size_t{14}, std::size_t{22}, full.size() - 1}) {
    SCOPED_TRACE(cut);
    TestCommunicator comm(Bytes(full.begin(), full.begin() + static_cast<long>(cut)), true);
    EXPECT_TRUE(comm.run());
    EXPECT_TRUE(comm._closed);
    EXPECT_TRUE(comm.handled.empty());
  }
}

TEST(CommFraming, HandlerReadingPastItsPayloadKeepsTheConnection) {
  // Command 8 has two payload bytes but asks for 16. The read must stop at the end of its own
  // payload, or it would eat into the second request, which is still expected to arrive with its 4
  // bytes.
  TestCommunicator comm(concat({request(8, 1, {1, 2}), request(7, 2, {0, 0, 0, 3})}), true);
  EXPECT_TRUE(comm.processRequest());
  EXPECT_FALSE(comm._closed);
  EXPECT_TRUE(comm.processRequest());
  EXPECT_EQ(comm.handled, (std::vector<int>{8, 7}));
  EXPECT_EQ(comm.payloadAvailable, std::vector<int>{4});
}

// Serves its bytes like ByteArrayDataReader and records the largest payload
// buffer that the communicator held while it waited for them.
class MeteredReader : public ByteArrayDataReader {
 public:
  MeteredReader(const Bytes& bytes, const Communicator* comm)
      : ByteArrayDataReader(bytes.data(), static_cast<int>(bytes.size())), comm_(comm) {}
  int read(void* bytes, int length) override {
    // Sampled before the bytes are read, so it shows what was already reserved while they were
    // still awaited.
    if (comm_->payloadCapacity() > peak) peak = comm_->payloadCapacity();
    return ByteArrayDataReader::read(bytes, length);
  }
  std::int32_t peak = 0;

 private:
  const Communicator* comm_;
};

// Command 10 of this fixture answers nothing and keeps its whole payload.
class PayloadCommunicator : public TestCommunicator {
 public:
  // The metered reader needs this object and its own input copy, so the base starts with empty
  // input and the streams are replaced here. The existing writer is passed in again to keep it in
  // use.
  explicit PayloadCommunicator(const Bytes& input) : TestCommunicator({}, true), input_(input) {
    reader = new MeteredReader(input_, this);
    setStreams(_writer, reader);
  }
  bool handleCommand(int command) override {
    if (command != 10) return TestCommunicator::handleCommand(command);
    // Nothing has been read yet at this point, so available() is the size of the whole payload.
    payload.resize(static_cast<std::size_t>(_reader->available()));
    _reader->readFully(payload.data(), static_cast<int>(payload.size()));
    return true;
  }
  MeteredReader* reader;
  Bytes payload;

 private:
  Bytes input_;
};

// A request that announces far more than it sends holds memory for what
// arrived, not for what it announced.
TEST(CommFraming, PayloadMemoryGrowsWithTheBytesThatArrive) {
  struct Case {
    std::int32_t announced;
    int sent;
  } cases[] = {{kMaxPayloadSize, 100}, {kMaxPayloadSize, 0}, {4 << 20, (1 << 20) + 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    // The CRC value is arbitrary, since the input ends before the announced payload is complete.
    Bytes head = request(10, 1, {}, c.announced, c.announced, c.announced, 0x12345678);
    PayloadCommunicator comm(concat({head, Bytes(static_cast<std::size_t>(c.sent), 0x5A)}));
    EXPECT_TRUE(comm.run());
    EXPECT_TRUE(comm._closed);
    EXPECT_TRUE(comm.payload.empty());
    // Allows a first buffer of 64 KiB and then growth by doubling. With 100 bytes sent the limit
    // is 65536; with 1048583 sent it is 2097166, well below the 4194304 announced.
    EXPECT_LE(comm.reader->peak, std::max(64 * 1024, 2 * c.sent));
    EXPECT_GT(comm.reader->peak, 0) << "the metered reads saw the buffer";
  }
}

TEST(CommFraming, LargePayloadsUpToTheLimitArriveWhole) {
  // The sizes sit on and just past 64 KiB, between powers of two, and on the largest size
  // accepted; one byte more is refused in the damage test.
  for (std::int32_t size : {64 * 1024, 64 * 1024 + 1, (3 << 20) + 5, kMaxPayloadSize}) {
    SCOPED_TRACE(size);
    Bytes payload(static_cast<std::size_t>(size));
    // The term i * 31 alone repeats every 256 bytes. Adding i >> 16 makes 64 KiB blocks differ,
    // with byte 0 being 0 and byte 65536 being 1, so a block that is repeated or swapped with its
    // neighbour is noticed.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i * 31 + (i >> 16));
    PayloadCommunicator comm(request(10, 1, payload));
    EXPECT_TRUE(comm.processRequest());
    EXPECT_FALSE(comm._closed);
    EXPECT_TRUE(comm.payload == payload);
  }
}

} // namespace
} // namespace mervolant
