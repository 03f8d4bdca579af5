// Request round trips over loopback TCP: a small framed command, a large
// reply and a large request payload, through the socket transport and the
// request loop of the agent.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "comm/SocketCommunicator.h"
#include "platform/Socket.h"
#include "runtime/Crc32.h"
#include "runtime/DataWriter.h"

namespace mervolant {
namespace {

using platform::SocketHandle;

constexpr int kLargeReplyCommand = 200;  // this bench's own command number

// Serves requests on an ephemeral loopback port; command 200 answers a reply
// of the size its payload names.
class BenchCommunicator : public SocketCommunicator {
 public:
  BenchCommunicator() : SocketCommunicator(nullptr, kEphemeralPort) {}
  ~BenchCommunicator() override { SocketCommunicator::disconnect(); }

  bool handleCommand(int command) override {
    if (command == kLargeReplyCommand) {
      std::int32_t n = _reader->readInt();
      if (static_cast<std::int32_t>(block_.size()) < n) block_.assign(static_cast<std::size_t>(n), 0x5A);
      _writer->writeBytes(block_.data(), n);
      return true;
    }
    return Communicator::handleCommand(command);
  }

 protected:
  const char* addressOption() const override { return nullptr; }
  void socketCreationFailed() override {}

 private:
  std::vector<unsigned char> block_;
};

void putInt(std::vector<unsigned char>& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(v >> shift));
}

std::vector<unsigned char> framed(int command, const std::vector<unsigned char>& payload) {
  std::vector<unsigned char> b;
  putInt(b, static_cast<std::uint32_t>(command));
  putInt(b, 1);
  auto n = static_cast<std::uint32_t>(payload.size());
  putInt(b, n);
  putInt(b, n);
  putInt(b, n);
  putInt(b, computeCrc32(payload.data(), payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

bool receiveExactly(SocketHandle s, unsigned char* into, std::size_t n) {
  while (n > 0) {
    long r = platform::receiveSome(s, into, n);
    if (r <= 0) return false;
    into += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A connected front end and the agent's request loop on its own thread.
class Connection {
 public:
  Connection() {
    comm_._listenSocket = comm_.createServerSocket();
    server_ = std::thread([this] {
      if (comm_.connect(nullptr)) comm_.run();
    });
    client_ = platform::connectTcp(platform::loopbackAddress(), comm_.getPort());
    platform::setNoDelay(client_);
    std::vector<unsigned char> hello;
    putInt(hello, 31);
    putInt(hello, 0);
    platform::sendAll(client_, hello.data(), hello.size());
    unsigned char answer[8];
    receiveExactly(client_, answer, sizeof answer);
    std::vector<unsigned char> confirm;
    putInt(confirm, kHandshakeMagic);
    platform::sendAll(client_, confirm.data(), confirm.size());
  }
  ~Connection() {
    std::vector<unsigned char> close;
    putInt(close, 0);
    putInt(close, 0);
    platform::sendAll(client_, close.data(), close.size());
    server_.join();
    platform::closeSocket(client_);
  }

  // Sends a request and reads acks, header, `body` bytes and the end marker.
  bool roundTrip(const std::vector<unsigned char>& request, std::size_t body) {
    if (!platform::sendAll(client_, request.data(), request.size())) return false;
    if (reply_.size() < body + 34) reply_.resize(body + 34);
    return receiveExactly(client_, reply_.data(), body + 34);
  }

 private:
  BenchCommunicator comm_;
  std::thread server_;
  SocketHandle client_ = platform::kInvalidSocket;
  std::vector<unsigned char> reply_;
};

void BM_SmallCommandRoundTrip(benchmark::State& state) {
  Connection c;
  std::vector<unsigned char> request = framed(5, std::vector<unsigned char>(16, 1));
  for (auto _ : state) {
    if (!c.roundTrip(request, 0)) state.SkipWithError("connection failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallCommandRoundTrip)->UseRealTime();

void BM_LargeReply(benchmark::State& state) {
  Connection c;
  auto n = static_cast<std::uint32_t>(state.range(0));
  std::vector<unsigned char> arg;
  putInt(arg, n);
  std::vector<unsigned char> request = framed(kLargeReplyCommand, arg);
  for (auto _ : state) {
    if (!c.roundTrip(request, n)) state.SkipWithError("connection failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_LargeReply)->Arg(64 << 10)->Arg(8 << 20)->UseRealTime();

void BM_LargeRequestPayload(benchmark::State& state) {
  Connection c;
  auto n = static_cast<std::size_t>(state.range(0));
  std::vector<unsigned char> request = framed(5, std::vector<unsigned char>(n, 7));
  for (auto _ : state) {
    if (!c.roundTrip(request, 0)) state.SkipWithError("connection failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_LargeRequestPayload)->Arg(8 << 20)->UseRealTime();

} // namespace
} // namespace mervolant

BENCHMARK_MAIN();
