#pragma once

// The TCP transport of the request protocol: a listening socket and one client
// at a time, checked with a version handshake:
//   front end: int 31, int 0        agent: int 0xCAFED00D, string "57"
//   front end: int 0xCAFED00D
// The listening socket binds to the loopback address unless the address=
// option names another one.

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

// Reads from the client socket. Small reads are served from a receive buffer;
// reads of at least its size go straight into the caller's bytes.
class SocketDataReader : public DataReader {
 public:
  static constexpr int kReceiveBufferSize = 8192;

  explicit SocketDataReader(platform::SocketHandle socket) : _socket(socket) {}
  int read(void* bytes, int length) override;

 private:
  platform::SocketHandle _socket;
  int _start = 0;
  int _end = 0;
  unsigned char _buffer[kReceiveBufferSize];
};

// Sends to the client socket; a failed send sets the failed flag.
class SocketDataWriter : public DataWriter {
 public:
  SocketDataWriter(JNIEnv* env, jobject context, platform::SocketHandle socket)
      : DataWriter(env, context), _socket(socket) {}
  int write(const void* bytes, int length) override;

 private:
  platform::SocketHandle _socket;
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

 protected:
  // Runs the handshake on the new client; false rejects it.
  bool handshake();
  // The address= option (null when not given).
  virtual const char* addressOption() const;
  // Socket creation failed: inside the profiled VM the process ends.
  virtual void socketCreationFailed();

 private:
  void callRunnable(jobject runnable);
};

} // namespace mervolant
