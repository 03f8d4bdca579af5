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

int SocketDataReader::read(void* bytes, int length) {
  if (length <= 0) return 0;
  if (_start == _end) {
    // Large reads (payloads) go straight into the caller's bytes.
    bool direct = length >= kReceiveBufferSize;
    long n = platform::receiveSome(_socket, direct ? bytes : _buffer,
                                   direct ? static_cast<std::size_t>(length) : sizeof _buffer);
    if (n < 1) {
      setFailed();
      if (n < 0) MessageUtil::printMessage("WSA error code %d", platform::lastSocketError());
      return 0;
    }
    if (direct) return static_cast<int>(n);
    _start = 0;
    _end = static_cast<int>(n);
  }
  int n = _end - _start < length ? _end - _start : length;
  std::memcpy(bytes, _buffer + _start, static_cast<std::size_t>(n));
  _start += n;
  return n;
}

int SocketDataWriter::write(const void* bytes, int length) {
  if (length < 1) return 0;
  if (!platform::sendAll(_socket, bytes, static_cast<std::size_t>(length))) {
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
    SocketHandle client = platform::acceptClient(_listenSocket);
    if (client == kInvalidSocket) {
      MessageUtil::printMessage("ERROR: Invalid client socket.");
      _closed = true;
      return false;
    }
    _closed = false;
    _clientSocket = client;
    platform::setNoDelay(client);
    setStreams(new SocketDataWriter(_env, _context, client), new SocketDataReader(client));
    if (handshake()) return true;
    MessageUtil::printMessage("ERROR: another application or an unsupported");
    MessageUtil::printMessage("version of Mervolant tried to connect.");
    setStreams(nullptr, nullptr);
    platform::closeSocket(_clientSocket);
    _clientSocket = kInvalidSocket;
  }
}

void SocketCommunicator::closeClientSocket() {
  // Closed also after the connection failed (_closed set), so that no socket
  // is left behind; the streams go first, they must never write to a
  // descriptor number that the process reuses.
  if (_clientSocket != kInvalidSocket) {
    setStreams(nullptr, nullptr);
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
