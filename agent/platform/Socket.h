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
// Turns TCP keepalive on: after idleSeconds without traffic the system probes
// the peer every intervalSeconds, and after count unanswered probes the
// connection fails (a peer that vanished without closing shows as an error).
bool setKeepAlive(SocketHandle s, int idleSeconds, int intervalSeconds, int count);
// Binds to address (network order) and port (host order; 0 = ephemeral).
bool bindSocket(SocketHandle s, std::uint32_t address, int port);
// The locally bound IPv4 port in host order, or -1 when it cannot be read or
// the socket is not bound to an IPv4 address.
int boundPort(SocketHandle s);
// Listens; the socket then never blocks in accept (acceptClient waits for
// clients itself).
bool listenSocket(SocketHandle s, int backlog);

// Ends blocking socket waits from another thread: once signalled, a wake
// handle stays signalled, and every wait given it ends at once. kNoWake makes
// a wait that nothing else can end.
using WakeHandle = int;
constexpr WakeHandle kNoWake = -1;
// A new wake handle, or kNoWake when none can be created.
WakeHandle createWakeHandle();
void signalWake(WakeHandle wake);
bool isWakeSignalled(WakeHandle wake);
void closeWakeHandle(WakeHandle wake);

// Waits for the next client; kInvalidSocket on failure or when the wake
// handle was signalled (isWakeSignalled tells which).
SocketHandle acceptClient(SocketHandle listening, WakeHandle wake = kNoWake);
// A client that is waiting on the listening socket now, or kInvalidSocket at
// once when none is (with *failed set when the listening socket failed).
SocketHandle acceptWaitingClient(SocketHandle listening, bool* failed);

// Results of waitReadable.
enum class Readiness { kReady, kTimedOut, kWoken, kFailed };
// Waits at most timeoutMs (negative: no limit) until one of the `count`
// sockets can be read without blocking (bytes, a waiting client, the peer's
// close or an error), or the wake handle is signalled; with kReady,
// ready[i] tells which.
Readiness waitReadable(const SocketHandle* sockets, std::size_t count, int timeoutMs, WakeHandle wake, bool* ready);
// Connects to address (network order) and port; kInvalidSocket on failure.
SocketHandle connectTcp(std::uint32_t address, int port);
// Two connected stream sockets (for in-process peers).
bool socketPair(SocketHandle* first, SocketHandle* second);

// Results of a receive besides the number of bytes.
constexpr long kReceiveClosed = 0;     // the peer closed the connection
constexpr long kReceiveFailed = -1;    // error (lastSocketError)
constexpr long kReceiveTimedOut = -2;  // nothing arrived within the time limit
constexpr long kReceiveWoken = -3;     // the wake handle was signalled

// One receive of at most length bytes, waiting at most timeoutMs (negative:
// no limit) for the first of them: the number received or one of the results
// above.
long receiveWithin(SocketHandle s, void* buffer, std::size_t length, int timeoutMs, WakeHandle wake);
// The same without a limit and without a wake handle.
long receiveSome(SocketHandle s, void* buffer, std::size_t length);
// Sends all bytes; false when the connection failed, when the peer took no
// byte for stallMs (negative: no limit) or when the wake handle was signalled.
bool sendAllWithin(SocketHandle s, const void* bytes, std::size_t length, int stallMs, WakeHandle wake);
// The same without a limit and without a wake handle.
bool sendAll(SocketHandle s, const void* bytes, std::size_t length);

// Ends both directions without closing (wakes a thread blocked on the socket).
void shutdownSocket(SocketHandle s);
void closeSocket(SocketHandle s);

} // namespace platform
} // namespace mervolant
