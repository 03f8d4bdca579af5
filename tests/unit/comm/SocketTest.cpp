// The socket transport over loopback: handshake, rejected clients, the
// listening address, reuse of the listening socket, and a peer that goes away.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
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

// A client of comm that has completed the handshake (comm.connect runs
// meanwhile on another thread).
SocketHandle connectedClient(TestSocketCommunicator& comm) {
  SocketHandle client = platform::connectTcp(platform::loopbackAddress(), comm.getPort());
  EXPECT_NE(client, platform::kInvalidSocket);
  EXPECT_TRUE(platform::sendAll(client, ints({31, 0}).data(), 8));
  EXPECT_EQ(receiveExactly(client, 8), kHandshakeAnswer);
  EXPECT_TRUE(platform::sendAll(client, ints({0xCAFED00D}).data(), 4));
  return client;
}

// A client that connects and never completes the handshake (a port scanner,
// a health check) is closed after the limit.
TEST(CommSocketTransport, HandshakeHasATimeLimit) {
  TestSocketCommunicator comm;
  comm._handshakeLimitMs = 200;
  comm._listenSocket = comm.createServerSocket();
  ASSERT_NE(comm._listenSocket, platform::kInvalidSocket);
  ::testing::internal::CaptureStderr();
  std::future<bool> connected = std::async(std::launch::async, [&] { return comm.connect(nullptr); });
  SocketHandle silent = platform::connectTcp(platform::loopbackAddress(), comm.getPort());
  ASSERT_NE(silent, platform::kInvalidSocket);
  sendBytes(silent, ints({31}));
  EXPECT_EQ(receiveAll(silent), Bytes{}) << "closed by the agent";
  SocketHandle next = connectedClient(comm);
  EXPECT_TRUE(connected.get());
  std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("ERROR: the client did not complete the handshake within 200 ms."), std::string::npos)
      << console;
  platform::closeSocket(silent);
  platform::closeSocket(next);
  comm.closeClientSocket();
}

// Clients that stay silent or are slow, however many, neither hold the
// communication thread nor delay a front end that completes its handshake:
// it is served at once, and they are closed.
TEST(CommSocketTransport, SilentAndSlowClientsDoNotDelayTheFrontEnd) {
  TestSocketCommunicator comm;
  comm._handshakeLimitMs = 30000;
  comm._listenSocket = comm.createServerSocket();
  ASSERT_NE(comm._listenSocket, platform::kInvalidSocket);
  const std::vector<Bytes> sent = {Bytes{}, ints({31}), ints({31, 0}), Bytes{}, ints({31, 0})};
  const auto started = std::chrono::steady_clock::now();
  std::future<bool> connected = std::async(std::launch::async, [&] { return comm.connect(nullptr); });
  std::vector<SocketHandle> idle;
  for (const Bytes& b : sent) {
    idle.push_back(platform::connectTcp(platform::loopbackAddress(), comm.getPort()));
    ASSERT_NE(idle.back(), platform::kInvalidSocket);
    sendBytes(idle.back(), b);
  }
  SocketHandle frontEnd = connectedClient(comm);
  ASSERT_EQ(connected.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(connected.get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // The front end is the one served: a request's bytes reach the agent.
  sendBytes(frontEnd, ints({2}));
  unsigned char got[4] = {};
  EXPECT_EQ(platform::receiveSome(comm._clientSocket, got, 4), 4);
  EXPECT_EQ(got[3], 2);
  for (std::size_t i = 0; i < idle.size(); ++i) {
    EXPECT_EQ(receiveAll(idle[i]), sent[i].size() == 8 ? kHandshakeAnswer : Bytes{}) << "closed, client " << i;
    platform::closeSocket(idle[i]);
  }
  platform::closeSocket(frontEnd);
  comm.closeClientSocket();
}

// Between requests the wait has no limit (a front end may sit idle for
// hours); inside a request, bytes that stop arriving end the connection.
TEST(CommSocketTransport, RequestsThatStallCloseTheConnectionIdleConnectionsStay) {
  TestSocketCommunicator comm;
  comm._requestStallLimitMs = 100;
  comm._listenSocket = comm.createServerSocket();
  ASSERT_NE(comm._listenSocket, platform::kInvalidSocket);
  std::future<bool> connected = std::async(std::launch::async, [&] { return comm.connect(nullptr); });
  SocketHandle client = connectedClient(comm);
  ASSERT_TRUE(connected.get());

  std::future<bool> idle = std::async(std::launch::async, [&] { return comm.processRequest(); });
  EXPECT_EQ(idle.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "an idle connection was dropped";
  sendBytes(client, ints({2, 5}));
  EXPECT_TRUE(idle.get());
  EXPECT_EQ(receiveExactly(client, 29).size(), 29u);
  EXPECT_FALSE(comm._closed);

  // A request that stops after its first bytes, and one inside its payload.
  for (const Bytes& partial : {Bytes{0, 0}, ints({5, 1, 8, 8, 8, 0, 1})}) {
    ::testing::internal::CaptureStderr();
    sendBytes(client, partial);
    EXPECT_TRUE(comm.processRequest());
    EXPECT_TRUE(comm._closed);
    std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("comm error: no data for 100 ms inside a request, connection closed"), std::string::npos)
        << console;
    if (partial.size() == 2) {
      // A new connection for the second case.
      comm.closeClientSocket();
      comm._closed = false;
      platform::closeSocket(client);
      connected = std::async(std::launch::async, [&] { return comm.connect(nullptr); });
      client = connectedClient(comm);
      ASSERT_TRUE(connected.get());
    }
  }
  platform::closeSocket(client);
}

// The wake handle (signalled at the end of the VM) ends the communicator's
// waits wherever they are: in accept, in the handshake, between requests and
// inside a request; nothing is reported as an error.
TEST(CommSocketTransport, WakeHandleEndsEveryWait) {
  enum Where { kAccept, kHandshake, kIdle, kInsideRequest };
  for (Where where : {kAccept, kHandshake, kIdle, kInsideRequest}) {
    SCOPED_TRACE(where);
    TestSocketCommunicator comm;
    comm._wake = platform::createWakeHandle();
    ASSERT_NE(comm._wake, platform::kNoWake);
    comm._listenSocket = comm.createServerSocket();
    ASSERT_NE(comm._listenSocket, platform::kInvalidSocket);
    ::testing::internal::CaptureStderr();
    std::future<bool> connected = std::async(std::launch::async, [&] { return comm.connect(nullptr); });
    SocketHandle client = platform::kInvalidSocket;
    std::future<bool> served;
    if (where == kHandshake) {
      client = platform::connectTcp(platform::loopbackAddress(), comm.getPort());
      sendBytes(client, ints({31}));
    } else if (where != kAccept) {
      client = connectedClient(comm);
      ASSERT_TRUE(connected.get());
      if (where == kInsideRequest) sendBytes(client, ints({5, 1, 4}));
      served = std::async(std::launch::async, [&] { return comm.processRequest(); });
    }
    platform::signalWake(comm._wake);
    if (where == kAccept || where == kHandshake) {
      EXPECT_FALSE(connected.get());
    } else {
      EXPECT_TRUE(served.get());
    }
    EXPECT_TRUE(comm._closed);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    platform::closeSocket(client);
    comm.closeClientSocket();
    platform::closeWakeHandle(comm._wake);
  }
}

// A peer that stops reading holds a send only for the stall limit.
TEST(CommSocketTransport, SendsToAPeerThatStopsReadingFailAfterTheStallLimit) {
  SocketHandle a = platform::kInvalidSocket, b = platform::kInvalidSocket;
  ASSERT_TRUE(platform::socketPair(&a, &b));
  SocketDataWriter writer(nullptr, nullptr, a, platform::kNoWake, 100);
  std::vector<unsigned char> block(16 << 20, 0x55);
  writer.writeBytes(block.data(), static_cast<int>(block.size()));
  writer.flush();
  EXPECT_TRUE(writer.isFailed());
  platform::closeSocket(a);
  platform::closeSocket(b);
}

} // namespace
} // namespace mervolant
