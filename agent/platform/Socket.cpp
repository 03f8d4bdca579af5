#include "platform/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mervolant {
namespace platform {

namespace {

thread_local int tLastError = 0;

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

sockaddr_in ipv4(std::uint32_t address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

bool setIntOption(SocketHandle s, int level, int name) {
  int one = 1;
  if (setsockopt(s, level, name, &one, sizeof one) == 0) return true;
  tLastError = errno;
  return false;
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

bool bindSocket(SocketHandle s, std::uint32_t address, int port) {
  sockaddr_in a = ipv4(address, port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  tLastError = errno;
  return false;
}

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
  if (listen(s, backlog) == 0) return true;
  tLastError = errno;
  return false;
}

SocketHandle acceptClient(SocketHandle listening) {
  for (;;) {
    SocketHandle c = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    // A connection that was reset before it was taken is not a failure of
    // the listening socket, nor is a network error that this system reports
    // for the pending connection on accept: wait for the next one.
    switch (errno) {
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
    return kInvalidSocket;
  }
}

SocketHandle connectTcp(std::uint32_t address, int port) {
  SocketHandle s = createTcpSocket();
  if (s == kInvalidSocket) return s;
  sockaddr_in a = ipv4(address, port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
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

long receiveSome(SocketHandle s, void* buffer, std::size_t length) {
  return retryOnInterrupt([&] { return static_cast<long>(recv(s, buffer, length, 0)); });
}

bool sendAll(SocketHandle s, const void* bytes, std::size_t length) {
  const char* p = static_cast<const char*>(bytes);
  while (length > 0) {
    long n = retryOnInterrupt([&] { return static_cast<long>(send(s, p, length, MSG_NOSIGNAL)); });
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

void shutdownSocket(SocketHandle s) {
  if (s != kInvalidSocket) shutdown(s, SHUT_RDWR);
}

void closeSocket(SocketHandle s) {
  if (s != kInvalidSocket) close(s);
}

} // namespace platform
} // namespace mervolant
