// Serving on Linux: the listener (standard input, or the one socket
// activation passes), the connections accepted from it, the waits on them,
// and the stop signal. SIGTERM stays blocked while the process works and is
// let in only while it waits (ppoll with `waiting_mask`), so that a stop
// never cuts a system call short in the middle of a request and never slips
// in between a check of the flag and the wait that follows it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/serving.h"
#include "host/serving_posix.h"
#include "host/system.h"

namespace host {

volatile sig_atomic_t detail::stop_flag = 0;
sigset_t detail::waiting_mask;

int detail::milliseconds_until(Clock::time_point deadline) noexcept {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 86400000 ? 86400000 : static_cast<int>(left);
}

namespace {

using detail::milliseconds_until;
using detail::stop_flag;
using detail::system_text;
using detail::waiting_mask;

void on_stop(int) { stop_flag = 1; }

// Waits until `fd` is ready for `events`. While `idle`, a stop request ends
// the wait and the answer is false; otherwise the stop stays pending.
bool wait_ready(int fd, short events, bool idle, int timeout_ms = -1) noexcept {
  pollfd p{fd, events, 0};
  timespec timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  for (;;) {
    if (idle && stop_flag) return false;
    if (::ppoll(&p, 1, timeout_ms < 0 ? nullptr : &timeout, idle ? &waiting_mask : nullptr) >= 0) return true;
    if (errno != EINTR) return true;  // the read or accept that follows reports it
  }
}

// Whether a connection's peer may talk to the program: any peer of a Unix
// socket; a TCP peer only when its address is in the comma-separated list
// (FCGI_WEB_SERVER_ADDRS), or when the list is empty. An IPv4 peer on an IPv6
// listener arrives as a mapped address and is compared as IPv4.
bool peer_allowed(int fd, std::string_view allowed) {
  if (allowed.empty()) return true;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  unsigned char peer[16];
  int family = address.ss_family;
  std::size_t size = 4;
  if (family == AF_INET) {
    std::memcpy(peer, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
  } else if (family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      family = AF_INET;
      std::memcpy(peer, a.s6_addr + 12, 4);
    } else {
      std::memcpy(peer, a.s6_addr, 16);
      size = 16;
    }
  } else {
    return true;
  }
  while (!allowed.empty()) {
    std::size_t comma = allowed.find(',');
    std::string_view item = allowed.substr(0, comma);
    allowed.remove_prefix(comma == std::string_view::npos ? allowed.size() : comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    unsigned char wanted[16];
    if (::inet_pton(family, std::string(item).c_str(), wanted) == 1 && std::memcmp(wanted, peer, size) == 0) {
      return true;
    }
  }
  return false;
}

bool is_listening_socket(int fd) noexcept {
  int accepting = 0;
  socklen_t size = sizeof accepting;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting != 0;
}

// systemd's socket activation: LISTEN_PID names this process and LISTEN_FDS
// counts the descriptors passed from 3 on. One listener is ours; any other
// count is not an activation this program was configured for.
bool socket_activated() noexcept {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr || std::strcmp(fds, "1") != 0) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(pid, &end, 10);
  return errno == 0 && end != pid && *end == '\0' && value == static_cast<unsigned long long>(::getpid()) &&
         is_listening_socket(3);
}

}  // namespace

bool input_is_listener() noexcept {
  if (socket_activated()) {
    // The listener becomes standard input, where the rest of the program
    // (and every worker) looks for it, and the variables go, as
    // sd_listen_fds() removes them, so that no child of ours takes them.
    bool moved = ::dup2(3, 0) == 0;
    if (moved) ::close(3);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (moved) {
      ::fcntl(0, F_SETFD, 0);
      return true;
    }
  }
  return is_listening_socket(0);
}

bool input_is_socket() noexcept {
  struct stat st {};
  return ::fstat(0, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool serves_many_connections() noexcept { return true; }

void start_serving() {
  ::signal(SIGPIPE, SIG_IGN);
  // A web server that starts the program may leave standard output and
  // error closed; the first connection must not become either of them.
  for (int fd : {1, 2}) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  struct sigaction action {};
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  if (::sigprocmask(SIG_BLOCK, &term, &waiting_mask) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
    throw base::Error("Cannot handle the stop signal: " + system_text(errno));
  }
  sigdelset(&waiting_mask, SIGTERM);
  // Several processes (workers, or several started by the server) may wait
  // on the listener; the one that loses the race for a connection must get
  // EAGAIN from accept, not sleep in it with the stop signal blocked.
  int flags = ::fcntl(0, F_GETFL);
  if (flags >= 0) ::fcntl(0, F_SETFL, flags | O_NONBLOCK);
}

bool stop_requested() noexcept { return stop_flag != 0; }

struct Connection::State {
  detail::File socket;
  int fd() const noexcept { return static_cast<int>(socket.handle()); }
};

namespace {

enum class Taken { connection, none, gone };

// One accept on the listener, which start_serving() made non-blocking.
Taken accept_one(std::string_view allowed_peers, detail::File& out) {
  for (;;) {
    int fd = ::accept4(0, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      switch (errno) {
        case EINTR:
          continue;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ECONNABORTED:
        case EPROTO:
          return Taken::none;  // another process took it, or that peer gave up
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory for now: pause briefly rather than
          // spin; the connection stays queued for later.
          wait_ready(-1, 0, true, 100);
          return Taken::none;
        default:
          return Taken::gone;  // the listener is gone
      }
    }
    detail::File socket(fd);
    if (!peer_allowed(fd, allowed_peers)) return Taken::none;
    out = std::move(socket);
    return Taken::connection;
  }
}

}  // namespace

Connection::Connection(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::optional<Connection> Connection::accept_next(std::string_view allowed_peers) {
  for (;;) {
    if (!wait_ready(0, POLLIN, true)) return std::nullopt;
    auto state = std::make_unique<State>();
    switch (accept_one(allowed_peers, state->socket)) {
      case Taken::connection:
        return Connection(std::move(state));
      case Taken::none:
        continue;
      case Taken::gone:
        return std::nullopt;
    }
  }
}

std::optional<Connection> Connection::accept_waiting(std::string_view allowed_peers, bool& listener_gone) {
  auto state = std::make_unique<State>();
  switch (accept_one(allowed_peers, state->socket)) {
    case Taken::connection:
      return Connection(std::move(state));
    case Taken::gone:
      listener_gone = true;
      break;
    case Taken::none:
      break;
  }
  return std::nullopt;
}

std::size_t Connection::read(std::span<char> buffer, bool idle) noexcept {
  int fd = state_->fd();
  if (idle && !wait_ready(fd, POLLIN, true)) return 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(fd, POLLIN, idle)) return 0;
      continue;
    }
    return 0;
  }
}

std::optional<std::size_t> Connection::read_arrived(std::span<char> buffer) noexcept {
  for (;;) {
    ssize_t n = ::recv(state_->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return 0;
  }
}

namespace {

// Waits until the peer of connection `fd` takes bytes again. Throws
// WriteError when it has taken none for `patience` since `since` (after a
// stop request, `stop_patience`, when shorter); zero waits as long as it
// takes. The stop signal is let in while this waits. Every write to a
// connection (the answer's records, and any piece of a file sent to it)
// waits here, so that one deadline holds for all of them.
void wait_writable(int fd, Clock::time_point since, Clock::duration patience, Clock::duration stop_patience) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    Clock::duration allowed = patience;
    if (stop_flag && stop_patience != Clock::duration::zero() &&
        (allowed == Clock::duration::zero() || stop_patience < allowed)) {
      allowed = stop_patience;
    }
    timespec timeout{};
    timespec* limit = nullptr;
    if (allowed != Clock::duration::zero()) {
      int ms = milliseconds_until(since + allowed);
      if (ms == 0) throw base::WriteError();  // the peer stopped reading
      timeout = {ms / 1000, (ms % 1000) * 1000000L};
      limit = &timeout;
    }
    int ready = ::ppoll(&p, 1, limit, &waiting_mask);
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) return;  // the write that follows reports it
  }
}

}  // namespace

void Connection::write(std::string_view bytes, Clock::duration patience, Clock::duration stop_patience) {
  int fd = state_->fd();
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_writable(fd, Clock::now(), patience, stop_patience);
      continue;
    }
    throw base::WriteError();
  }
}

bool wait_for_input(bool listen, Connection* const* connections, std::size_t count, bool* readable,
                    Clock::time_point deadline) noexcept {
  // One array for the life of the process: the loop calls this for every
  // request, and the set of connections changes little between calls.
  static std::vector<pollfd> fds;
  fds.clear();
  fds.reserve(count + 1);
  fds.push_back({listen ? 0 : -1, POLLIN, 0});
  for (std::size_t i = 0; i < count; ++i) fds.push_back({connections[i]->state_->fd(), POLLIN, 0});
  for (std::size_t i = 0; i < count; ++i) readable[i] = false;
  for (;;) {
    if (stop_flag) return false;
    int ms = milliseconds_until(deadline);
    timespec timeout{ms / 1000, (ms % 1000) * 1000000L};
    int ready = ::ppoll(fds.data(), fds.size(), &timeout, &waiting_mask);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    for (std::size_t i = 0; i < count; ++i) readable[i] = fds[i + 1].revents != 0;
    return fds[0].revents != 0;
  }
}


std::uint64_t Connection::write_file(std::string_view head, const InputFile& file, std::uint64_t offset,
                                     std::uint64_t length, Clock::duration patience, Clock::duration stop_patience) {
  int fd = state_->fd();
  write(head, patience, stop_patience);
  // sendfile takes no flag for one call: the connection is made
  // non-blocking while the file goes out, so that a peer that stops reading
  // is waited for here, where the wait can be bounded, rather than inside
  // the kernel.
  struct NonBlocking {
    int fd;
    int flags;
    explicit NonBlocking(int f) : fd(f), flags(::fcntl(f, F_GETFL)) {
      if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    ~NonBlocking() {
      if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags);
    }
  } non_blocking(fd);
  return detail::move_range(
      fd, file, static_cast<int>(file.state_->file.handle()), offset, length,
      [&](std::string_view bytes) { write(bytes, patience, stop_patience); },
      [&] { wait_writable(fd, Clock::now(), patience, stop_patience); });
}

}  // namespace host
