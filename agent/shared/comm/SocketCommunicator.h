#pragma once

// The TCP transport of the request protocol: a listening socket and one client
// at a time, checked with a version handshake:
//   front end: int 31, int 0        agent: int 0xCAFED00D, string "57"
//   front end: int 0xCAFED00D
// The listening socket binds to the loopback address unless the address=
// option names another one.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "comm/Communicator.h"
#include "platform/Socket.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"

namespace mervolant {

constexpr std::uint32_t kHandshakeMagic = 0xCAFED00Du;
constexpr std::int32_t kHandshakeHello = 31;
// _port value that asks for a port chosen by the system.
constexpr std::int32_t kEphemeralPort = -2;
constexpr int kListenBacklog = 10;

// A client that has not completed the handshake this long after it was
// accepted is closed. Clients are accepted while others are in their
// handshake, at most this many at a time (the oldest makes room).
constexpr int kHandshakeLimitMs = 10 * 1000;
constexpr std::size_t kMaxPendingHandshakes = 32;
// The agent's answer of the handshake (8 bytes) must leave within this.
constexpr int kHandshakeSendLimitMs = 1000;
// Inside a request (from its first byte on), a connection on which no byte
// arrives, or no byte of the answer leaves, for this long counts as lost.
// Between requests the wait has no limit.
constexpr int kRequestStallLimitMs = 60 * 1000;
// TCP keepalive of the client socket: probes after a minute without
// traffic, every 10 s; six unanswered ones end the connection.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;

// Reads from the client socket. Small reads are served from a receive buffer;
// reads of at least its size go straight into the caller's bytes. A wait for
// bytes fails the reader when the wake handle is signalled or, inside a
// request, when nothing arrives for the stall limit.
class SocketDataReader : public DataReader {
 public:
  static constexpr int kReceiveBufferSize = 8192;

  explicit SocketDataReader(platform::SocketHandle socket, platform::WakeHandle wake = platform::kNoWake,
                            int stallLimitMs = -1)
      : _socket(socket), _wake(wake), _stallLimitMs(stallLimitMs) {}
  int read(void* bytes, int length) override;

  // The next request is awaited: the wait for its first byte has no stall
  // limit.
  void awaitRequest() { _awaitingRequest = true; }

 private:
  // The limit of the next wait in milliseconds, negative for none.
  int waitLimit() const;

  platform::SocketHandle _socket;
  platform::WakeHandle _wake;
  int _stallLimitMs;
  bool _awaitingRequest = false;
  int _start = 0;
  int _end = 0;
  unsigned char _buffer[kReceiveBufferSize];
};

// Sends to the client socket; a failed send (also one that the peer takes no
// byte of for the stall limit, or that the wake handle ends) sets the failed
// flag.
class SocketDataWriter : public DataWriter {
 public:
  SocketDataWriter(JNIEnv* env, jobject context, platform::SocketHandle socket,
                   platform::WakeHandle wake = platform::kNoWake, int stallLimitMs = -1)
      : DataWriter(env, context), _socket(socket), _wake(wake), _stallLimitMs(stallLimitMs) {}
  int write(const void* bytes, int length) override;

 private:
  platform::SocketHandle _socket;
  platform::WakeHandle _wake;
  int _stallLimitMs;
};

// The address the listening socket binds to (network order): the address=
// text when it converts, else the loopback address. A text that does not
// convert prints "ERROR: Could not convert address (%d).".
std::uint32_t listenAddress(const char* addressOption);

class SocketCommunicator : public Communicator {
 public:
  SocketCommunicator(ProfilingSession* session, std::int32_t port) : Communicator(session), _port(port) {}
  ~SocketCommunicator() override;

  // The listening socket: the existing one, or a new one bound and listening
  // (prints the message of the failing step, marks _listenFailed and answers
  // kInvalidSocket on failure).
  platform::SocketHandle createServerSocket();

  bool connect(jobject runnable) override;
  void disconnect() override;

  // Closes the client socket and drops the streams over it.
  void closeClientSocket();
  // Takes over another communicator's listening socket.
  void adoptListenSocket(SocketCommunicator* from);

  std::int32_t getPort() const { return _port; }

  platform::SocketHandle _clientSocket = platform::kInvalidSocket;
  std::int32_t _port;
  platform::SocketHandle _listenSocket = platform::kInvalidSocket;
  // Ends every wait of this communicator on its sockets when signalled (the
  // end of the VM); kNoWake: nothing ends them.
  platform::WakeHandle _wake = platform::kNoWake;
  int _handshakeLimitMs = kHandshakeLimitMs;
  int _requestStallLimitMs = kRequestStallLimitMs;

 protected:
  void beginRequest() override;
  // The address= option (null when not given).
  virtual const char* addressOption() const;
  // Socket creation failed: inside the profiled VM the process ends.
  virtual void socketCreationFailed();

 private:
  void callRunnable(jobject runnable);
  // Accepts clients until one completes the handshake (answered, its
  // socket); kInvalidSocket when the listening socket fails or the wake
  // handle is signalled.
  platform::SocketHandle acceptFrontEnd();
  // Gives the communicator a writer and reader over the client socket, or
  // (with false) drops them.
  void setSocketStreams(bool open);

  SocketDataReader* _socketReader = nullptr;  // owned as _reader
};

} // namespace mervolant
