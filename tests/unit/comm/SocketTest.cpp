// The socket transport over loopback: handshake, rejected clients, the
// listening address, reuse of the listening socket, and a peer that goes away.

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <vector>

#include "comm/SocketCommunicator.h"
#include "platform/Socket.h"

namespace mervolant {
namespace {

using Bytes = std::vector<unsigned char>;
using platform::SocketHandle;

const Bytes kHandshakeAnswer = {0xCA, 0xFE, 0xD0, 0x0D, 0x00, 0x02, '5', '7'};

Bytes ints(std::initializer_list<std::uint32_t> values) {
  Bytes b;
  for (std::uint32_t v : values) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(v >> shift));
  }
  return b;
}

void sendBytes(SocketHandle s, const Bytes& b) { ASSERT_TRUE(platform::sendAll(s, b.data(), b.size())); }

// Everything the peer sends until it closes the connection.
Bytes receiveAll(SocketHandle s) {
  Bytes out;
  unsigned char buffer[256];
  for (;;) {
    long n = platform::receiveSome(s, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

Bytes receiveExactly(SocketHandle s, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    long r = platform::receiveSome(s, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// A socket communicator on an ephemeral loopback port, outside any JVM.
class TestSocketCommunicator : public SocketCommunicator {
 public:
  TestSocketCommunicator() : SocketCommunicator(nullptr, kEphemeralPort) {}
  ~TestSocketCommunicator() override { SocketCommunicator::disconnect(); }

 protected:
  const char* addressOption() const override { return nullptr; }
  void socketCreationFailed() override {}
};

TEST(CommSocketTransport, ListensOnLoopbackUnlessAnAddressConverts) {
  EXPECT_EQ(listenAddress(nullptr), platform::loopbackAddress());
  EXPECT_EQ(listenAddress("0.0.0.0"), platform::anyAddress());
  EXPECT_EQ(listenAddress("127.0.0.1"), platform::loopbackAddress());
  // Text that is no IPv4 address falls back to loopback, never to all
  // interfaces.
  for (const char* bad : {"", "localhost", "300.1.1.1", "1.2.3", "::1"}) {
    EXPECT_EQ(listenAddress(bad), platform::loopbackAddress()) << bad;
  }
}

TEST(CommSocketTransport, RejectedClientsAreClosedAndTheNextOneIsServed) {
  TestSocketCommunicator comm;
  comm._listenSocket = comm.createServerSocket();
  ASSERT_NE(comm._listenSocket, platform::kInvalidSocket);
  ASSERT_GT(comm.getPort(), 0);
  std::future<bool> connected = std::async(std::launch::async, [&] { return comm.connect(nullptr); });

  struct Rejected {
    const char* name;
    Bytes sent;
    Bytes answer;
    bool closesFirst;  // the client goes away after the agent's answer
  } rejected[] = {
      {"wrong second int", ints({31, 1}), {}, false},
      {"wrong first int", ints({30, 0}), {}, false},
      {"wrong confirmation", ints({31, 0, 0xCAFED00E}), kHandshakeAnswer, false},
      {"closes before confirming", ints({31, 0}), kHandshakeAnswer, true},
  };
  for (const Rejected& r : rejected) {
    SCOPED_TRACE(r.name);
    SocketHandle client = platform::connectTcp(platform::loopbackAddress(), comm.getPort());
    ASSERT_NE(client, platform::kInvalidSocket);
    sendBytes(client, r.sent);
    EXPECT_EQ(r.closesFirst ? receiveExactly(client, 8) : receiveAll(client), r.answer);
    platform::closeSocket(client);
  }

  SocketHandle client = platform::connectTcp(platform::loopbackAddress(), comm.getPort());
  ASSERT_NE(client, platform::kInvalidSocket);
  sendBytes(client, ints({31, 0}));
  EXPECT_EQ(receiveExactly(client, 8), kHandshakeAnswer);
  sendBytes(client, ints({0xCAFED00D}));
  ASSERT_TRUE(connected.get());

  // The served client talks to the request loop: command 2 over the socket.
  std::future<bool> served = std::async(std::launch::async, [&] { return comm.processRequest(); });
  sendBytes(client, ints({2, 77}));
  Bytes reply = receiveExactly(client, 24 + 5);
  ASSERT_TRUE(served.get());
  ASSERT_EQ(reply.size(), 29u);
  EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 12), ints({2}));
  EXPECT_EQ(Bytes(reply.begin() + 20, reply.end()), (Bytes{0, 0, 0, 77, 0, 0, 0, 8, 0}));
  platform::closeSocket(client);
}

TEST(CommSocketTransport, ReplacementCommunicatorKeepsTheListeningPort) {
  TestSocketCommunicator first;
  first._listenSocket = first.createServerSocket();
  ASSERT_NE(first._listenSocket, platform::kInvalidSocket);
  int port = first.getPort();

  TestSocketCommunicator second;
  second._port = port;
  second.adoptListenSocket(&first);
  EXPECT_EQ(first._listenSocket, platform::kInvalidSocket);
  std::future<bool> connected = std::async(std::launch::async, [&] { return second.connect(nullptr); });
  SocketHandle client = platform::connectTcp(platform::loopbackAddress(), port);
  ASSERT_NE(client, platform::kInvalidSocket);
  sendBytes(client, ints({31, 0}));
  EXPECT_EQ(receiveExactly(client, 8), kHandshakeAnswer);
  sendBytes(client, ints({0xCAFED00D}));
  EXPECT_TRUE(connected.get());
  platform::closeSocket(client);
}

// A peer that went away must show as a failed stream, never as a signal that
// ends the process.
TEST(CommSocketTransport, WritingToAClosedPeerFailsTheWriter) {
  SocketHandle a = platform::kInvalidSocket, b = platform::kInvalidSocket;
  ASSERT_TRUE(platform::socketPair(&a, &b));
  platform::closeSocket(b);
  SocketDataWriter writer(nullptr, nullptr, a);
  std::vector<unsigned char> block(1 << 20, 0x55);
  writer.writeBytes(block.data(), static_cast<int>(block.size()));
  writer.flush();
  EXPECT_TRUE(writer.isFailed());
  platform::closeSocket(a);
}

TEST(CommSocketTransport, ReaderServesSmallAndLargeReadsInOrderAndFailsAtTheEnd) {
  SocketHandle a = platform::kInvalidSocket, b = platform::kInvalidSocket;
  ASSERT_TRUE(platform::socketPair(&a, &b));
  Bytes data(3 * SocketDataReader::kReceiveBufferSize + 5);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  std::future<void> sent = std::async(std::launch::async, [&] {
    platform::sendAll(b, data.data(), data.size());
    platform::closeSocket(b);
  });
  SocketDataReader reader(a);
  Bytes got(data.size());
  EXPECT_EQ(reader.readInt(), static_cast<std::int32_t>(data[0] << 24 | data[1] << 16 | data[2] << 8 | data[3]));
  int rest = static_cast<int>(data.size()) - 4;
  EXPECT_EQ(reader.readFully(got.data(), rest), rest);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + rest), Bytes(data.begin() + 4, data.end()));
  EXPECT_FALSE(reader.isFailed());
  sent.get();
  EXPECT_EQ(reader.readByte(), 0);
  EXPECT_TRUE(reader.isFailed());
  platform::closeSocket(a);
}

} // namespace
} // namespace mervolant
