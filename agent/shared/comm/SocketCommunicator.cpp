#include "comm/SocketCommunicator.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/AgentOptions.h"
#include "core/StartupState.h"
#include "platform/Process.h"
#include "runtime/FatalAssert.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

using platform::kInvalidSocket;
using platform::SocketHandle;

int SocketDataReader::waitLimit() const { return _awaitingRequest ? -1 : _stallLimitMs; }

int SocketDataReader::read(void* bytes, int length) {
  if (length <= 0) return 0;
  if (_start == _end) {
    // Large reads (payloads) go straight into the caller's bytes.
    bool direct = length >= kReceiveBufferSize;
    long n = platform::receiveWithin(_socket, direct ? bytes : _buffer,
                                     direct ? static_cast<std::size_t>(length) : sizeof _buffer, waitLimit(), _wake);
    if (n < 1) {
      setFailed();
      if (n == platform::kReceiveFailed) {
        MessageUtil::printMessage("WSA error code %d", platform::lastSocketError());
      } else if (n == platform::kReceiveTimedOut) {
        MessageUtil::printMessage("comm error: no data for %d ms inside a request, connection closed",
                                  _stallLimitMs);
      }
      return 0;
    }
    // Bytes of the request have arrived: from now on its bytes must keep
    // coming.
    _awaitingRequest = false;
    if (direct) return static_cast<int>(n);
    _start = 0;
    _end = static_cast<int>(n);
  }
  _awaitingRequest = false;
  int n = _end - _start < length ? _end - _start : length;
  std::memcpy(bytes, _buffer + _start, static_cast<std::size_t>(n));
  _start += n;
  return n;
}

int SocketDataWriter::write(const void* bytes, int length) {
  if (length < 1) return 0;
  if (!platform::sendAllWithin(_socket, bytes, static_cast<std::size_t>(length), _stallLimitMs, _wake)) {
    setFailed();
    return 0;
  }
  return length;
}

std::uint32_t listenAddress(const char* addressOption) {
  if (addressOption == nullptr) return platform::loopbackAddress();
  MessageUtil::printMessage("Using address %s.", addressOption);
  std::uint32_t address = 0;
  int error = 0;
  if (platform::parseIpv4Address(addressOption, &address, &error)) return address;
  MessageUtil::printMessage("ERROR: Could not convert address (%d).", error);
  return platform::loopbackAddress();
}

SocketCommunicator::~SocketCommunicator() {
  // The writer and reader use the client socket: drop them first.
  closeClientSocket();
}

const char* SocketCommunicator::addressOption() const {
  return gAgentOptions.hasAddress ? gAgentOptions.address.c_str() : nullptr;
}

void SocketCommunicator::socketCreationFailed() {
  if (jvmti() != nullptr) platform::exitProcessNow(1);
}

SocketHandle SocketCommunicator::createServerSocket() {
  if (_listenSocket != kInvalidSocket) return _listenSocket;
  SocketHandle s = platform::createTcpSocket();
  if (s == kInvalidSocket) {
    MessageUtil::printMessage("ERROR: Could not create socket.");
    socketCreationFailed();
    _listenFailed = true;
    return kInvalidSocket;
  }
  std::uint32_t address = listenAddress(addressOption());
  int port = _port == kEphemeralPort ? 0 : _port;
  const char* failure = nullptr;
  if (!platform::setReuseAddress(s)) {
    failure = "ERROR: Could not set socket options.";
  } else {
    platform::setNoDelay(s);
    if (!platform::bindSocket(s, address, port)) {
      failure = "ERROR: Could not bind socket.";
    } else if (_port == kEphemeralPort) {
      int bound = platform::boundPort(s);
      if (bound < 0) {
        failure = "ERROR: Could not retrieve ephemeral port value.";
      } else {
        _port = bound;
      }
    }
    if (failure == nullptr && !platform::listenSocket(s, kListenBacklog)) {
      failure = "ERROR: Could not listen on socket.";
    }
  }
  if (failure != nullptr) {
    MessageUtil::printMessage("%s", failure);
    platform::closeSocket(s);
    _listenFailed = true;
    return kInvalidSocket;
  }
  return s;
}

void SocketCommunicator::callRunnable(jobject runnable) {
  JNIEnv* env = _env;
  jclass runnableClass = env->GetObjectClass(runnable);
  MV_ASSERT_NOT_NULL(runnableClass);
  jmethodID runMethod = env->GetMethodID(runnableClass, "run", "(I)V");
  MV_ASSERT_NOT_NULL(runMethod);
  env->ExceptionClear();
  env->CallVoidMethod(runnable, runMethod, static_cast<jint>(_port));
  env->DeleteLocalRef(runnableClass);
  env->DeleteLocalRef(runnable);
}

void SocketCommunicator::setSocketStreams(bool open) {
  if (!open) {
    _socketReader = nullptr;
    setStreams(nullptr, nullptr);
    return;
  }
  _socketReader = new SocketDataReader(_clientSocket, _wake, _requestStallLimitMs);
  setStreams(new SocketDataWriter(_env, _context, _clientSocket, _wake, _requestStallLimitMs), _socketReader);
}

void SocketCommunicator::beginRequest() {
  if (_socketReader != nullptr && _reader == _socketReader) _socketReader->awaitRequest();
}

bool SocketCommunicator::connect(jobject runnable) {
  if (_port == 0) return true;
  int started = platform::startSockets();
  if (started != 0) MessageUtil::printMessage("Error at WSAStartup() %d", started);
  _listenSocket = createServerSocket();
  if (_listenSocket == kInvalidSocket) {  // _listenFailed is set
    platform::stopSockets();
    _closed = true;
    return false;
  }
  if (runnable != nullptr) callRunnable(runnable);
  if (_closed) return false;
  SocketHandle client = acceptFrontEnd();
  if (client == kInvalidSocket) {
    _closed = true;
    return false;
  }
  _closed = false;
  _clientSocket = client;
  setSocketStreams(true);
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// A client in the middle of its handshake: the bytes of the part it is
// sending (8 before the agent's answer, 4 after it).
struct PendingHandshake {
  SocketHandle socket;
  Clock::time_point deadline;
  unsigned char bytes[8];
  int have = 0;
  bool answered = false;

  int wanted() const { return answered ? 4 : 8; }
};

std::uint32_t bigEndian32(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

void reportRejected(bool timedOut, int limitMs) {
  if (timedOut) MessageUtil::printMessage("ERROR: the client did not complete the handshake within %d ms.", limitMs);
  MessageUtil::printMessage("ERROR: another application or an unsupported");
  MessageUtil::printMessage("version of Mervolant tried to connect.");
}

enum class Step { kWaiting, kDone, kRejected };

// Takes what the client has sent and answers it: the ints 31 and 0, then
// the agent's magic and version, then the client's magic. Reads never take a
// byte beyond the handshake: what follows belongs to the first request.
Step advanceHandshake(PendingHandshake& h, platform::WakeHandle wake) {
  long n = platform::receiveWithin(h.socket, h.bytes + h.have, static_cast<std::size_t>(h.wanted() - h.have), 0,
                                   platform::kNoWake);
  if (n == platform::kReceiveTimedOut) return Step::kWaiting;
  if (n < 1) return Step::kRejected;
  h.have += static_cast<int>(n);
  if (h.have < h.wanted()) return Step::kWaiting;
  if (h.answered) return bigEndian32(h.bytes) == kHandshakeMagic ? Step::kDone : Step::kRejected;
  if (static_cast<std::int32_t>(bigEndian32(h.bytes)) != kHandshakeHello || bigEndian32(h.bytes + 4) != 0) {
    return Step::kRejected;
  }
  char version[16];
  const int length = std::snprintf(version, sizeof version, "%d", kProtocolVersion);
  unsigned char answer[6 + sizeof version] = {0xCA, 0xFE, 0xD0, 0x0D, 0, static_cast<unsigned char>(length)};
  std::memcpy(answer + 6, version, static_cast<std::size_t>(length));
  if (!platform::sendAllWithin(h.socket, answer, static_cast<std::size_t>(6 + length), kHandshakeSendLimitMs, wake)) {
    return Step::kRejected;
  }
  h.answered = true;
  h.have = 0;
  return Step::kWaiting;
}

} // namespace

SocketHandle SocketCommunicator::acceptFrontEnd() {
  // Clients are accepted while others are still in their handshake, so that
  // one that stays silent (a port scanner, a health check) or is slow never
  // delays the front end that answers: the first to complete is served, the
  // others are closed. Each has its time limit.
  std::vector<PendingHandshake> pending;
  auto closeAll = [&pending] {
    for (PendingHandshake& h : pending) platform::closeSocket(h.socket);
    pending.clear();
  };
  for (;;) {
    const Clock::time_point now = Clock::now();
    int timeoutMs = -1;
    for (const PendingHandshake& h : pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(h.deadline - now).count();
      int ms = left > 0 ? static_cast<int>(left) : 0;
      if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms;
    }
    std::vector<SocketHandle> sockets{_listenSocket};
    for (const PendingHandshake& h : pending) sockets.push_back(h.socket);
    std::unique_ptr<bool[]> ready(new bool[sockets.size()]());
    const platform::Readiness r = platform::waitReadable(sockets.data(), sockets.size(), timeoutMs, _wake, ready.get());
    if (r == platform::Readiness::kWoken || r == platform::Readiness::kFailed) {
      // Woken at the end of the VM: nothing failed.
      if (r == platform::Readiness::kFailed) MessageUtil::printMessage("ERROR: Invalid client socket.");
      closeAll();
      return kInvalidSocket;
    }
    // The clients in their handshake, in the order they came.
    std::vector<PendingHandshake> kept;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      PendingHandshake& h = pending[i];
      const Step step = ready[i + 1] ? advanceHandshake(h, _wake) : Step::kWaiting;
      if (step == Step::kDone) {
        SocketHandle served = h.socket;
        for (std::size_t j = i + 1; j < pending.size(); ++j) kept.push_back(pending[j]);
        pending.swap(kept);
        closeAll();
        return served;
      }
      const bool expired = step == Step::kWaiting && Clock::now() >= h.deadline;
      if (step == Step::kWaiting && !expired) {
        kept.push_back(h);
        continue;
      }
      platform::closeSocket(h.socket);
      if (!platform::isWakeSignalled(_wake)) reportRejected(expired, _handshakeLimitMs);
    }
    pending.swap(kept);
    if (platform::isWakeSignalled(_wake)) {
      closeAll();
      return kInvalidSocket;
    }
    if (!ready[0]) continue;
    for (;;) {
      bool failed = false;
      SocketHandle client = platform::acceptWaitingClient(_listenSocket, &failed);
      if (client == kInvalidSocket) {
        if (!failed) break;
        MessageUtil::printMessage("ERROR: Invalid client socket.");
        closeAll();
        return kInvalidSocket;
      }
      platform::setNoDelay(client);
      // A peer that vanishes without closing must not hold the connection.
      platform::setKeepAlive(client, kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds, kKeepAliveProbes);
      if (pending.size() >= kMaxPendingHandshakes) {
        // The oldest of a crowd of silent clients makes room.
        platform::closeSocket(pending.front().socket);
        pending.erase(pending.begin());
        reportRejected(false, _handshakeLimitMs);
      }
      pending.push_back(PendingHandshake{client, Clock::now() + std::chrono::milliseconds(_handshakeLimitMs), {}});
    }
  }
}

void SocketCommunicator::closeClientSocket() {
  // Closed also after the connection failed (_closed set), so that no socket
  // is left behind; the streams go first, they must never write to a
  // descriptor number that the process reuses.
  if (_clientSocket != kInvalidSocket) {
    setSocketStreams(false);
    platform::closeSocket(_clientSocket);
    _clientSocket = kInvalidSocket;
  }
}

void SocketCommunicator::disconnect() {
  if (_port == 0 || _listenSocket == kInvalidSocket) return;
  closeClientSocket();
  platform::closeSocket(_listenSocket);
  _listenSocket = kInvalidSocket;
  platform::stopSockets();
}

void SocketCommunicator::adoptListenSocket(SocketCommunicator* from) {
  _listenSocket = from->_listenSocket;
  from->_listenSocket = kInvalidSocket;
}

} // namespace mervolant
