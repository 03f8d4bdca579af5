#pragma once
#include <cstddef>
#include <cstdint>

namespace mervolant {
namespace platform {

// IPv4 TCP sockets for the connection to the front end. Every call retries
// when a signal interrupts it; sends never raise SIGPIPE on a peer that went
// away (the failure is reported as a result instead).

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

// Starts and ends the use of the socket library (nothing to do on this
// platform; kept so that callers pair them where another platform needs it).
// startSockets answers 0 on success, else an error code.
int startSockets();
void stopSockets();

// The error code of the last failed socket call of this thread.
int lastSocketError();

// A new IPv4 stream socket (TCP), or kInvalidSocket.
SocketHandle createTcpSocket();

// IPv4 addresses in network byte order.
std::uint32_t loopbackAddress();
std::uint32_t anyAddress();
// Converts dotted IPv4 text; on failure answers false and sets *error.
bool parseIpv4Address(const char* text, std::uint32_t* address, int* error);

bool setReuseAddress(SocketHandle s);
bool setNoDelay(SocketHandle s);
// Binds to address (network order) and port (host order; 0 = ephemeral).
bool bindSocket(SocketHandle s, std::uint32_t address, int port);
// The locally bound IPv4 port in host order, or -1 when it cannot be read or
// the socket is not bound to an IPv4 address.
int boundPort(SocketHandle s);
bool listenSocket(SocketHandle s, int backlog);
// Waits for the next client; kInvalidSocket on failure.
SocketHandle acceptClient(SocketHandle listening);
// Connects to address (network order) and port; kInvalidSocket on failure.
SocketHandle connectTcp(std::uint32_t address, int port);
// Two connected stream sockets (for in-process peers).
bool socketPair(SocketHandle* first, SocketHandle* second);

// One receive of at most length bytes: the number received, 0 when the peer
// closed the connection, -1 on error.
long receiveSome(SocketHandle s, void* buffer, std::size_t length);
// Sends all bytes; false when the connection failed.
bool sendAll(SocketHandle s, const void* bytes, std::size_t length);

// Ends both directions without closing (wakes a thread blocked on the socket).
void shutdownSocket(SocketHandle s);
void closeSocket(SocketHandle s);

} // namespace platform
} // namespace mervolant
