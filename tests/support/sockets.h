// The POSIX side of the tests' FastCGI peers: listeners, connections, and
// reading answers with a time limit. (tests/support/launch.h starts the
// program on a listener.)
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/support/fastcgi.h"

namespace fcgi_test {

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The socket address "unix:PATH" or "HOST:PORT" (IPv4) names.
struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
  std::string path{};  // a Unix socket's file
};

inline Address address_of(const std::string& address) {
  Address a;
  if (address.rfind("unix:", 0) == 0) {
    a.path = address.substr(5);
    auto* un = reinterpret_cast<sockaddr_un*>(&a.storage);
    un->sun_family = AF_UNIX;
    check(a.path.size() < sizeof un->sun_path, "socket path too long");
    std::memcpy(un->sun_path, a.path.c_str(), a.path.size() + 1);
    a.size = sizeof(sockaddr_un);
  } else {
    const std::size_t colon = address.rfind(':');
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    check(::inet_pton(AF_INET, address.substr(0, colon).c_str(), &in->sin_addr) == 1, "address");
    a.size = sizeof(sockaddr_in);
  }
  return a;
}

// A listening socket on `address` (a Unix socket's old file is replaced).
inline int listen_on(const std::string& address) {
  const Address a = address_of(address);
  if (!a.path.empty()) ::unlink(a.path.c_str());
  int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  int on = 1;
  if (a.path.empty()) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  check(::bind(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.size) == 0, "bind");
  check(::listen(fd, 64) == 0, "listen");
  return fd;
}

// A connection to `address`, or -1 when nobody listens there.
inline int try_connect(const std::string& address) {
  const Address a = address_of(address);
  int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.size) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int connect_to(const std::string& address) {
  const int fd = try_connect(address);
  check(fd >= 0, "connect");
  return fd;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the program closed the connection: what it wrote is still there to read
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Reply {
  std::string bytes;
  bool closed = false;  // the program closed the connection (else: time ran out)
};

// Reads until the program closes the connection, or until `until` returns
// true for what has arrived, or `timeout` passes.
template <typename Until>
Reply receive(int fd, std::chrono::milliseconds timeout, Until until) {
  Reply r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[1 << 16];
  while (!until(r.bytes)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return r;
}

inline Reply receive(int fd, std::chrono::milliseconds timeout) {
  return receive(fd, timeout, [](const std::string&) { return false; });
}

}  // namespace fcgi_test
