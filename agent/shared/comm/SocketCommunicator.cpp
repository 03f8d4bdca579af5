#include "comm/SocketCommunicator.h"

#include <cstdio>
#include <cstring>

#include "core/AgentOptions.h"
#include "core/StartupState.h"
#include "platform/Process.h"
#include "runtime/FatalAssert.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

using platform::kInvalidSocket;
using platform::SocketHandle;

void SocketDataReader::setDeadline(int withinMs) {
  _hasDeadline = withinMs >= 0;
  if (_hasDeadline) _deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(withinMs);
}

int SocketDataReader::waitLimit() const {
  int limit = _awaitingRequest ? -1 : _stallLimitMs;
  if (_hasDeadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(_deadline - std::chrono::steady_clock::now());
    int untilDeadline = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    if (limit < 0 || untilDeadline < limit) limit = untilDeadline;
  }
  return limit;
}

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
        _timedOut = true;
        // A handshake that runs out of time is reported by the communicator.
        if (!_hasDeadline) {
          MessageUtil::printMessage("comm error: no data for %d ms inside a request, connection closed",
                                    _stallLimitMs);
        }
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

bool SocketCommunicator::handshake() {
  DataReader* r = _reader;
  DataWriter* w = _writer;
  std::int32_t hello = r->readInt();
  std::int32_t zero = r->readInt();
  if (r->isFailed() || hello != kHandshakeHello || zero != 0) return false;
  w->writeInt(static_cast<std::int32_t>(kHandshakeMagic));
  char version[16];
  int length = std::snprintf(version, sizeof version, "%d", kProtocolVersion);
  w->writeString(version, length);
  w->flush();
  std::uint32_t confirm = static_cast<std::uint32_t>(r->readInt());
  return !r->isFailed() && !w->isFailed() && confirm == kHandshakeMagic;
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
  for (;;) {
    SocketHandle client = platform::acceptClient(_listenSocket, _wake);
    if (client == kInvalidSocket) {
      // Woken at the end of the VM: nothing failed.
      if (!platform::isWakeSignalled(_wake)) MessageUtil::printMessage("ERROR: Invalid client socket.");
      _closed = true;
      return false;
    }
    _closed = false;
    _clientSocket = client;
    platform::setNoDelay(client);
    // A peer that vanishes without closing must not hold the connection.
    platform::setKeepAlive(client, kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds, kKeepAliveProbes);
    setSocketStreams(true);
    // A client that connects and stays silent (a port scanner, a health
    // check) holds the only communication thread until it is closed.
    _socketReader->setDeadline(_handshakeLimitMs);
    if (handshake()) {
      _socketReader->setDeadline(-1);
      return true;
    }
    bool timedOut = _socketReader->timedOut();
    closeClientSocket();
    if (platform::isWakeSignalled(_wake)) {
      _closed = true;
      return false;
    }
    if (timedOut) {
      MessageUtil::printMessage("ERROR: the client did not complete the handshake within %d ms.", _handshakeLimitMs);
    }
    MessageUtil::printMessage("ERROR: another application or an unsupported");
    MessageUtil::printMessage("version of Mervolant tried to connect.");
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
