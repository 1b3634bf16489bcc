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
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/item_list.h"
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

bool detail::end_with_parent(pid_t parent) noexcept {
  // SIGTERM rather than SIGKILL: the worker finishes the request in hand
  // and closes its connections as on any stop. Sent when the thread that
  // forked the worker ends: the pool's parent has no other.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  return ::getppid() == parent;
}

namespace {

using detail::milliseconds_until;
using detail::stop_flag;
using detail::system_text;
using detail::waiting_mask;

void on_stop(int) { stop_flag = 1; }

// A short pause in which a stop request is let in.
void pause_briefly() noexcept {
  timespec pause{0, 100 * 1000000L};
  SERVING_OP(poll, -1, ::ppoll(nullptr, 0, &pause, &waiting_mask));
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
    const std::string_view item = base::trim_blanks(base::next_item(allowed, ','));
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

std::uint64_t raise_open_files_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

struct Connection::State {
  detail::File socket;
  int fd() const noexcept { return static_cast<int>(socket.handle()); }
};

namespace {

enum class Taken { connection, none, gone };

// One accept on the listener, which start_serving() made non-blocking.
Taken accept_one(std::string_view allowed_peers, detail::File& out) {
  for (;;) {
    int fd = SERVING_OP(accept, -1, ::accept4(0, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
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
          pause_briefly();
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

// The listening socket is standard input, or, for a listener of one, the
// connection it hands over. The loop's waits keep one array for the life of
// the listener: the loop waits at every turn, and the set of connections
// changes little between turns.
struct Listener::State {
  std::vector<pollfd> fds;
  bool gone = false;
  bool of_one = false;
  std::optional<Connection> one;  // a listener of one's, until it is handed over
};

Listener::Listener() : state_(std::make_unique<State>()) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

bool Listener::one_at_a_time() const noexcept { return state_->of_one; }

bool Listener::gone() const noexcept { return state_->gone; }

std::optional<Connection> Listener::accept_waiting(std::string_view allowed_peers) {
  if (state_->of_one) {
    state_->gone = !state_->one;
    return std::exchange(state_->one, std::nullopt);
  }
  auto state = std::make_unique<Connection::State>();
  switch (accept_one(allowed_peers, state->socket)) {
    case Taken::connection:
      return Connection(std::move(state));
    case Taken::gone:
      state_->gone = true;
      break;
    case Taken::none:
      break;
  }
  return std::nullopt;
}

ConnectionPair connection_pair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
    throw base::Error("Cannot make a connection: " + system_text(errno));
  }
  auto program = std::make_unique<Connection::State>();
  program->socket = detail::File(ends[0]);
  auto peer = std::make_unique<Connection::State>();
  peer->socket = detail::File(ends[1]);
  ConnectionPair pair{Listener(), Connection(std::move(peer))};
  pair.listener.state_->of_one = true;
  pair.listener.state_->one.emplace(Connection(std::move(program)));
  return pair;
}

void Connection::end_writing() noexcept { ::shutdown(state_->fd(), SHUT_WR); }

std::optional<std::size_t> Connection::read_arrived(std::span<char> buffer) noexcept {
  for (;;) {
    ssize_t n = SERVING_OP(recv, -1, ::recv(state_->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return 0;
  }
}

std::size_t Connection::write_some(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = SERVING_OP(send, -1,
                           ::send(state_->fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    throw base::WriteError();
  }
  return done;
}

std::optional<std::uint64_t> Connection::send_file_some(const InputFile& file, std::uint64_t offset,
                                                        std::uint64_t length) {
  const int in = static_cast<int>(file.state_->file.handle());
  std::uint64_t done = 0;
  bool copy = false;
  bool ended = false;  // the file ends before the range does
  while (done < length) {
    if (copy) {
      // A file system sendfile cannot read: the piece the file is read in,
      // as much of it as the peer takes now.
      std::string_view piece = file.read(offset + done);
      if (piece.empty()) {
        ended = true;
        break;
      }
      if (piece.size() > length - done) piece = piece.substr(0, static_cast<std::size_t>(length - done));
      std::size_t n = write_some(piece);
      done += n;
      if (n < piece.size()) break;
      continue;
    }
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, 1u << 30));
    off_t at = static_cast<off_t>(offset + done);
    // The socket is non-blocking (accept4 made it so): sendfile moves what
    // the peer's buffer takes and says EAGAIN when it is full.
    ssize_t n = SERVING_OP(sendfile, -1, ::sendfile(state_->fd(), in, &at, want));
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) {  // the file ends here: it has become shorter
      ended = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      copy = true;
      continue;
    }
    if (errno == EIO) throw base::ReadError();
    throw base::WriteError();
  }
  // Nothing moved: the file ends (what the kernel says of the file now,
  // not what was read of it before), or the peer takes nothing now.
  if (done == 0 && length > 0) return ended ? std::optional<std::uint64_t>(0) : std::nullopt;
  return done;
}

bool wait_for_events(Listener& listener, bool listen, std::span<Waiting> connections,
                     Clock::time_point deadline) noexcept {
  // A listener of one has its connection to hand over, or the news that it
  // is gone, at once.
  if (listen && listener.state_->of_one) {
    for (Waiting& w : connections) w.readable = w.writable = false;
    return true;
  }
  std::vector<pollfd>& fds = listener.state_->fds;
  fds.clear();
  fds.reserve(connections.size() + 1);
  fds.push_back({listen ? 0 : -1, POLLIN, 0});
  for (Waiting& w : connections) {
    short events = static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0));
    fds.push_back({events != 0 ? w.connection->state_->fd() : -1, events, 0});
    w.readable = w.writable = false;
  }
  // SIGTERM is let in only here: a stop that came while the process
  // worked is pending and ends this wait at once (EINTR), and the caller
  // looks at stop_requested(). Once stopping, the caller waits here for the
  // last requests and answers of its connections like any other time.
  int ms = milliseconds_until(deadline);
  timespec timeout{ms / 1000, (ms % 1000) * 1000000L};
  int ready = SERVING_OP(poll, -1, ::ppoll(fds.data(), fds.size(), &timeout, &waiting_mask));
  if (ready <= 0) return false;  // a signal, the deadline, or a failure the next turn meets again
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const short got = fds[i + 1].revents;
    // A peer that closed or broke the connection: the read that follows
    // finds it out, or the write.
    const bool gone = (got & (POLLERR | POLLHUP)) != 0;
    connections[i].readable = (got & POLLIN) != 0 || (gone && connections[i].read);
    connections[i].writable = (got & POLLOUT) != 0 || (gone && connections[i].write);
  }
  return fds[0].revents != 0;
}

// ---------------------------------------------------------------- faults

#ifdef ZORVAN_FAULTS
namespace {

struct CallFault {
  int countdown = 0;  // calls until the first failing one; 0: none
  int times = 0;
  int error = 0;
};
CallFault call_faults[7];

}  // namespace

void faults::fail_call(Call call, int n, int error, int times) {
  call_faults[static_cast<int>(call)] = {n, times, error};
}

void faults::reset_calls() {
  for (CallFault& f : call_faults) f = {};
}

bool detail::call_fails(faults::Call call) noexcept {
  CallFault& f = call_faults[static_cast<int>(call)];
  if (f.countdown == 0) return false;
  if (f.countdown > 1) {
    --f.countdown;
    return false;
  }
  if (--f.times <= 0) f.countdown = 0;
  errno = f.error;
  return true;
}
#endif

}  // namespace host
