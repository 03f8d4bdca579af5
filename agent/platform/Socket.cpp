/*
 * Wraps IPv4 TCP sockets so that another thread can end a wait. Accept, receive and send first try
 * without blocking, and only when nothing can be done do they poll the socket together with an
 * optional wake handle and then try again. A wake handle stays signalled once written, so one
 * signal ends the waits of all threads that use it. Errors are kept per thread: lastSocketError
 * gives the last errno saved on the calling thread, and a later success does not clear it.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace mervolant {
namespace platform {

namespace {

// A copy apart from errno, which clean-up calls such as close may overwrite before the caller
// asks.
thread_local int tLastError = 0;

// Repeats the call while a signal interrupts it. On another failure errno is left as it was,
// because the callers still test it for EAGAIN.
template <typename Call>
auto retryOnInterrupt(Call call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) {
      if (result < 0) tLastError = errno;
      return result;
    }
  }
}

// The address is already in network byte order, as loopbackAddress, anyAddress and
// parseIpv4Address give it; the port is in host order and is converted here.
sockaddr_in ipv4(std::uint32_t address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

bool setIntOption(SocketHandle s, int level, int name, int value = 1) {
  if (setsockopt(s, level, name, &value, sizeof value) == 0) return true;
  tLastError = errno;
  return false;
}

using Wait = Readiness;

using SteadyClock = std::chrono::steady_clock;

// Waits until one of the sockets reports one of events (or an error or
// hang-up, which the following call reports), the wake handle is signalled
// or the deadline passes (none when timeoutMs is negative); with kReady,
// ready[i] tells which.
Wait waitForAny(const SocketHandle* sockets, std::size_t count, short events, int timeoutMs, WakeHandle wake,
                bool* ready) {
  // The extra last slot belongs to the wake handle. Without one, n leaves that slot out of the
  // poll.
  std::vector<pollfd> fds(count + 1);
  for (std::size_t i = 0; i < count; ++i) fds[i] = {sockets[i], events, 0};
  fds[count] = {wake, POLLIN, 0};
  const nfds_t n = static_cast<nfds_t>(wake == kNoWake ? count : count + 1);
  // The end is fixed once, so an interrupted poll does not lengthen the wait.
  SteadyClock::time_point deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      // The cast drops fractions: 2.7 ms left gives 2, and poll gets 3. With 0 the poll only looks
      // and returns.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      // Rounded up: a wait never ends before its deadline.
      wait = left <= 0 ? 0 : static_cast<int>(left) + 1;
    }
    int r = poll(fds.data(), n, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      tLastError = errno;
      return Wait::kFailed;
    }
    // The wake handle is looked at first, so it wins over sockets that are ready too, and ready is
    // then left unwritten.
    if (wake != kNoWake && fds[count].revents != 0) return Wait::kWoken;
    bool any = false;
    for (std::size_t i = 0; i < count; ++i) {
      ready[i] = fds[i].revents != 0;
      any = any || ready[i];
    }
    if (any) return Wait::kReady;
    // poll can return 0 with a fraction of a millisecond left; the loop then goes round until the
    // deadline has really passed.
    if (r == 0 && timeoutMs >= 0 && SteadyClock::now() >= deadline) return Wait::kTimedOut;
  }
}

Wait waitFor(SocketHandle s, short events, int timeoutMs, WakeHandle wake) {
  bool ready = false;
  return waitForAny(&s, 1, events, timeoutMs, wake, &ready);
}

} // namespace

int startSockets() { return 0; }
void stopSockets() {}

int lastSocketError() { return tLastError; }

SocketHandle createTcpSocket() {
  SocketHandle s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    tLastError = errno;
    return kInvalidSocket;
  }
  return s;
}

std::uint32_t loopbackAddress() { return htonl(INADDR_LOOPBACK); }
std::uint32_t anyAddress() { return htonl(INADDR_ANY); }

bool parseIpv4Address(const char* text, std::uint32_t* address, int* error) {
  in_addr a{};
  if (text != nullptr && inet_pton(AF_INET, text, &a) == 1) {
    *address = a.s_addr;
    return true;
  }
  *error = EINVAL;
  tLastError = EINVAL;
  return false;
}

bool setReuseAddress(SocketHandle s) { return setIntOption(s, SOL_SOCKET, SO_REUSEADDR); }
bool setNoDelay(SocketHandle s) { return setIntOption(s, IPPROTO_TCP, TCP_NODELAY); }

bool setKeepAlive(SocketHandle s, int idleSeconds, int intervalSeconds, int count) {
  // Stops at the first option that fails, leaving the earlier ones set. With idle 60, interval 10
  // and count 5, a silent peer on an idle connection is given up after about 60 + 5 * 10 = 110
  // seconds.
  return setIntOption(s, SOL_SOCKET, SO_KEEPALIVE) && setIntOption(s, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds) &&
         setIntOption(s, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds) &&
         setIntOption(s, IPPROTO_TCP, TCP_KEEPCNT, count);
}

bool bindSocket(SocketHandle s, std::uint32_t address, int port) {
  sockaddr_in a = ipv4(address, port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  tLastError = errno;
  return false;
}

// Tells the port the system picked after a bind to port 0. The result is in host byte order.
int boundPort(SocketHandle s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    tLastError = errno;
    return -1;
  }
  if (a.sin_family != AF_INET || len != sizeof a) return -1;
  return ntohs(a.sin_port);
}

bool listenSocket(SocketHandle s, int backlog) {
  // Non-blocking: a client that goes away between the wait and the accept
  // must not leave the thread in accept, where no wake handle reaches it.
  int flags = fcntl(s, F_GETFL);
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0 || listen(s, backlog) != 0) {
    tLastError = errno;
    return false;
  }
  return true;
}

WakeHandle createWakeHandle() {
  // Non-blocking, so that signalWake cannot hang if the counter is full; the handle is readable in
  // that case anyway.
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    tLastError = errno;
    return kNoWake;
  }
  return fd;
}

void signalWake(WakeHandle wake) {
  if (wake == kNoWake) return;
  std::uint64_t one = 1;
  // Never read back: the handle stays readable, so every later wait ends too.
  while (write(wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool isWakeSignalled(WakeHandle wake) {
  if (wake == kNoWake) return false;
  pollfd fd = {wake, POLLIN, 0};
  // A timeout of 0 only looks at the handle and leaves its state unchanged.
  return poll(&fd, 1, 0) > 0;
}

void closeWakeHandle(WakeHandle wake) {
  if (wake != kNoWake) close(wake);
}

SocketHandle acceptWaitingClient(SocketHandle listening, bool* failed) {
  *failed = false;
  for (;;) {
    // On Linux the new socket does not inherit O_NONBLOCK from the listening one, so receive and
    // send ask for MSG_DONTWAIT on each call.
    SocketHandle c = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    // A connection that was reset before it was taken is not a failure of
    // the listening socket, nor is a network error that this system reports
    // for the pending connection on accept: try the next one.
    switch (errno) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        // No client is waiting: failed stays false, which tells this result from a real error.
        return kInvalidSocket;
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
        continue;
      default:
        break;
    }
    tLastError = errno;
    *failed = true;
    return kInvalidSocket;
  }
}

SocketHandle acceptClient(SocketHandle listening, WakeHandle wake) {
  for (;;) {
    bool failed = false;
    // Accepting comes before waiting, so a client already in the queue is returned even when the
    // wake handle is signalled. A client that vanishes after the wait just leads to another round.
    SocketHandle c = acceptWaitingClient(listening, &failed);
    if (c != kInvalidSocket || failed) return c;
    // Woken, or the wait failed (tLastError is set).
    if (waitFor(listening, POLLIN, -1, wake) != Wait::kReady) return kInvalidSocket;
  }
}

Readiness waitReadable(const SocketHandle* sockets, std::size_t count, int timeoutMs, WakeHandle wake, bool* ready) {
  return waitForAny(sockets, count, POLLIN, timeoutMs, wake, ready);
}

SocketHandle connectTcp(std::uint32_t address, int port) {
  SocketHandle s = createTcpSocket();
  if (s == kInvalidSocket) return s;
  sockaddr_in a = ipv4(address, port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved before close, which may change errno.
    tLastError = errno;
    close(s);
    return kInvalidSocket;
  }
  return s;
}

bool socketPair(SocketHandle* first, SocketHandle* second) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    tLastError = errno;
    return false;
  }
  *first = fds[0];
  *second = fds[1];
  return true;
}

long receiveWithin(SocketHandle s, void* buffer, std::size_t length, int timeoutMs, WakeHandle wake) {
  for (;;) {
    // Bytes that are there already are taken without a wait.
    long n = retryOnInterrupt([&] { return static_cast<long>(recv(s, buffer, length, MSG_DONTWAIT)); });
    // 0 means that the peer has ended its sending side, not that nothing has arrived yet.
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return kReceiveFailed;
    // Ready is only a hint: the loop tries recv again, and if that finds nothing, a new wait
    // starts with the full timeout.
    switch (waitFor(s, POLLIN, timeoutMs, wake)) {
      case Wait::kReady:
        break;
      case Wait::kTimedOut:
        return kReceiveTimedOut;
      case Wait::kWoken:
        return kReceiveWoken;
      case Wait::kFailed:
        return kReceiveFailed;
    }
  }
}

long receiveSome(SocketHandle s, void* buffer, std::size_t length) {
  return receiveWithin(s, buffer, length, -1, kNoWake);
}

// stallMs limits each wait for room, not the whole transfer: with 1000, a peer that makes room
// every 900 ms never runs into it. On false, part of the bytes may already have been sent.
bool sendAllWithin(SocketHandle s, const void* bytes, std::size_t length, int stallMs, WakeHandle wake) {
  const char* p = static_cast<const char*>(bytes);
  while (length > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; the SIGPIPE raised
    // otherwise ends the process by default.
    long n = retryOnInterrupt(
        [&] { return static_cast<long>(send(s, p, length, MSG_NOSIGNAL | MSG_DONTWAIT)); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The peer's window is full: wait until it takes bytes again.
      if (waitFor(s, POLLOUT, stallMs, wake) != Wait::kReady) return false;
      continue;
    }
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool sendAll(SocketHandle s, const void* bytes, std::size_t length) {
  return sendAllWithin(s, bytes, length, -1, kNoWake);
}

void shutdownSocket(SocketHandle s) {
  // Ends both directions but keeps the descriptor, so a thread polling this socket wakes up while
  // the number still belongs to it. After closeSocket the system may give the same number to
  // another file.
  if (s != kInvalidSocket) shutdown(s, SHUT_RDWR);
}

void closeSocket(SocketHandle s) {
  if (s != kInvalidSocket) close(s);
}

} // namespace platform
} // namespace mervolant
