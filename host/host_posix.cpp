// The host layer on POSIX systems. Windows drive names map to directories
// under $ZORVAN_DRIVES (default /mnt): C:\Memos is /mnt/c/Memos. Sharing
// follows the Windows rules with flock(): readers share a file, a save needs
// it to itself, and a conflict fails at once.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "host/faults.h"
#include "host/file_message.h"
#include "host/host.h"
#include "host/names.h"
#include "host/place.h"

namespace host {

namespace {

#ifdef ZORVAN_FAULTS
int fault_countdown = 0;
int fault_error = 0;
int fault_calls = 0;
int fault_repeats = 0;

bool injected() noexcept {
  ++fault_calls;
  if (fault_countdown > 0 && --fault_countdown == 0) {
    errno = fault_error;
    if (fault_repeats > 0) {
      --fault_repeats;
      fault_countdown = 1;
    }
    return true;
  }
  return false;
}
#define FILE_OP(call) (injected() ? -1 : (call))
#else
#define FILE_OP(call) (call)
#endif

constexpr std::size_t kReadChunk = 1 << 18;

// strerror() without the trailing blanks, control bytes and full stops, so
// that every message ends the same way on every host.
std::string system_text(int code) {
  return trimmed_reason(std::strerror(code));
}

[[noreturn]] void throw_open(std::string_view full, int code) {
  throw OpenError(file_message("open", full, system_text(code)), code == ENOENT);
}
[[noreturn]] void throw_create(std::string_view full, int code) {
  throw CreateError(file_message("create", full, system_text(code)));
}

std::string current_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
}

std::string_view drives_root() noexcept {
  std::string_view root = environment("ZORVAN_DRIVES");
  return root.empty() ? std::string_view("/mnt") : root;
}

// The path on disk of a name in its absolute form: a drive name under the
// drives' root (drive letter in lower case), a host name as it is.
std::string disk_path(std::string_view full) {
  if (names::kind_of(full) != names::Kind::drive) return std::string(full);
  std::string_view root = drives_root();
  std::string path;
  path.reserve(root.size() + full.size() + 1);
  path += root;
  path += '/';
  char letter = full[0];
  path += (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter - 'A' + 'a') : letter;
  for (char c : full.substr(2)) path += (c == '\\') ? '/' : c;
  return path;
}

// A name resolved for the disk: its absolute form for messages, the host
// path to hand to the system, or the error code that stands for a name no
// file can bear.
struct DiskName {
  std::string full;
  std::string path;
  int error = 0;
};

DiskName resolve(std::string_view name) {
  DiskName d;
  d.full = full_name(name);
  // A NUL would cut the name short in the system call, and a "." or ".."
  // left after folding would leave the place the name seems to name.
  if (name.find('\0') != std::string_view::npos ||
      (names::is_invalid(d.full) && !detail::own_checks_skipped())) {
    d.error = EINVAL;
    return d;
  }
  if (names::kind_of(name) == names::Kind::unc) {
    d.error = ENOENT;  // no network shares on this host
    return d;
  }
  d.path = disk_path(d.full);
  return d;
}

void close_quietly(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

// Opens a file and takes a flock() on it without waiting. Returns the
// descriptor, or -1 with errno set. On a network file system another host
// may replace the file between the lookup and the open, or, where the open
// is deferred, the lock; the handle is then stale (ESTALE) and the name is
// looked up once more.
int open_locked(const char* path, int flags, int lock) noexcept {
  for (int attempt = 0;; ++attempt) {
    int fd = FILE_OP(::open(path, flags));
    if (fd >= 0 && FILE_OP(::flock(fd, lock | LOCK_NB)) == 0) return fd;
    int code = errno;
    close_quietly(fd);
    errno = code;
    if (code != ESTALE || attempt > 0) return -1;
  }
}

// Waits until a descriptor that was opened non-blocking by the web server
// is ready, so that EAGAIN never ends a read or a write early.
void wait_for(int fd, short events) noexcept {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------- serving

// SIGTERM stays blocked while the process works and is let in only while
// it waits (ppoll with `waiting_mask`), so that a stop never cuts a system
// call short in the middle of a request and never slips in between a check
// of the flag and the wait that follows it.
volatile sig_atomic_t stop_flag = 0;
sigset_t waiting_mask;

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

}  // namespace

#ifdef ZORVAN_FAULTS
namespace faults {
void fail_nth(int n, int error, int times) {
  fault_countdown = n;
  fault_repeats = times > 1 ? times - 1 : 0;
  fault_error = error;
}
int calls() { return fault_calls; }
void reset() {
  fault_countdown = 0;
  fault_repeats = 0;
  fault_calls = 0;
}
}  // namespace faults
#endif

// ---------------------------------------------------------------- process

void start() {
  // A closed pipe must surface as a failed write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (::fcntl(1, F_GETFD) == -1) throw Error("Standard output is not open");
  // Keep the lowest descriptors taken, so that no file opened later
  // becomes standard input or standard error by accident.
  for (int fd : {0, 2}) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
    }
  }
}

std::size_t read_input(char* buffer, std::size_t size) noexcept {
  for (;;) {
    ssize_t n = ::read(0, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_for(0, POLLIN);
      continue;
    }
    return 0;
  }
}

void write_output(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_for(1, POLLOUT);
      continue;
    }
    throw WriteError();
  }
}

void write_error(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(2, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string_view environment(const char* name) noexcept {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// ---------------------------------------------------------------- serving

namespace {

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
    throw Error("Cannot handle the stop signal: " + system_text(errno));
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
  int fd = -1;
  ~State() { close_quietly(fd); }
};

namespace {

enum class Taken { connection, none, gone };

// One accept on the listener, which start_serving() made non-blocking.
Taken accept_one(std::string_view allowed_peers, std::unique_ptr<Connection::State>& out) {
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
    auto state = std::make_unique<Connection::State>();
    state->fd = fd;
    if (!peer_allowed(fd, allowed_peers)) return Taken::none;
    out = std::move(state);
    return Taken::connection;
  }
}

int milliseconds_until(Clock::time_point deadline) noexcept {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 86400000 ? 86400000 : static_cast<int>(left);
}

}  // namespace

Connection::Connection(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::optional<Connection> Connection::accept_next(std::string_view allowed_peers) {
  for (;;) {
    if (!wait_ready(0, POLLIN, true)) return std::nullopt;
    std::unique_ptr<State> state;
    switch (accept_one(allowed_peers, state)) {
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
  std::unique_ptr<State> state;
  switch (accept_one(allowed_peers, state)) {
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

std::size_t Connection::read(char* buffer, std::size_t size, bool idle) noexcept {
  int fd = state_->fd;
  if (idle && !wait_ready(fd, POLLIN, true)) return 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(fd, POLLIN, idle)) return 0;
      continue;
    }
    return 0;
  }
}

std::optional<std::size_t> Connection::read_arrived(char* buffer, std::size_t size) noexcept {
  for (;;) {
    ssize_t n = ::recv(state_->fd, buffer, size, MSG_DONTWAIT);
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
      if (ms == 0) throw WriteError();  // the peer stopped reading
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
  int fd = state_->fd;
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
    throw WriteError();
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
  for (std::size_t i = 0; i < count; ++i) fds.push_back({connections[i]->state_->fd, POLLIN, 0});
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

// ---------------------------------------------------------------- workers

namespace {

struct Worker {
  pid_t pid = -1;
  Clock::time_point started;
};

pid_t start_worker(int (*serve)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The worker keeps the parent's signal set-up: SIGTERM blocked but
    // while it waits, recorded by the same handler.
    ::signal(SIGCHLD, SIG_DFL);
    ::_exit(serve());
  }
  return pid;
}

}  // namespace

int run_workers(unsigned count, int (*serve)()) {
  // A worker that dies is noticed through SIGCHLD, let in only while the
  // parent waits, as SIGTERM is.
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child, nullptr);
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
  sigset_t parent_mask = waiting_mask;
  sigdelset(&parent_mask, SIGCHLD);

  std::vector<Worker> workers(count);
  // A worker that lived less than kYoung died young; each such death in a
  // row doubles the pause before the next start, up to kLongestPause.
  constexpr auto kYoung = std::chrono::seconds(10);
  constexpr auto kFirstPause = std::chrono::milliseconds(100);
  constexpr auto kLongestPause = std::chrono::seconds(10);
  Clock::duration pause = Clock::duration::zero();
  Clock::time_point next_start = Clock::now();
  bool any_started = false;
  bool listener_gone = false;
  bool forwarded = false;

  for (;;) {
    if (!stop_flag && !listener_gone && Clock::now() >= next_start) {
      for (Worker& w : workers) {
        if (w.pid > 0) continue;
        w.pid = start_worker(serve);
        w.started = Clock::now();
        if (w.pid < 0) {
          if (!any_started) throw Error("Cannot start a worker process: " + system_text(errno));
          pause = std::max<Clock::duration>(kFirstPause, std::min<Clock::duration>(pause * 2, kLongestPause));
          next_start = Clock::now() + pause;
          break;
        }
        any_started = true;
      }
    }
    // Collect every worker that ended.
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(-1, &status, WNOHANG);
      if (done <= 0) break;
      for (Worker& w : workers) {
        if (w.pid != done) continue;
        w.pid = -1;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
          listener_gone = listener_gone || !stop_flag;
        } else if (Clock::now() - w.started < kYoung) {
          pause = std::max<Clock::duration>(kFirstPause, std::min<Clock::duration>(pause * 2, kLongestPause));
          next_start = Clock::now() + pause;
        } else {
          pause = Clock::duration::zero();
        }
      }
    }
    bool running = std::any_of(workers.begin(), workers.end(), [](const Worker& w) { return w.pid > 0; });
    if (stop_flag || listener_gone) {
      if (!forwarded) {
        forwarded = true;
        for (const Worker& w : workers) {
          if (w.pid > 0) ::kill(w.pid, SIGTERM);
        }
      }
      if (!running) return 0;
    }
    // Wait for a worker to end, a stop, or the time to start one again.
    bool restart_due = !stop_flag && !listener_gone &&
                       std::any_of(workers.begin(), workers.end(), [](const Worker& w) { return w.pid <= 0; });
    timespec timeout{};
    timespec* limit = nullptr;
    if (restart_due) {
      int ms = milliseconds_until(next_start);
      timeout = {ms / 1000, (ms % 1000) * 1000000L};
      limit = &timeout;
    }
    ::ppoll(nullptr, 0, limit, &parent_mask);
  }
}

// ---------------------------------------------------------------- names

std::string full_name(std::string_view name) {
  switch (names::kind_of(name)) {
    case names::Kind::drive:
      return names::full_drive_name(name);
    case names::Kind::unc:
      return names::full_unc_name(name);
    case names::Kind::host:
      break;
  }
  if (!name.empty() && names::is_separator(name.front())) return names::full_host_name(name, "/");
  return names::full_host_name(name, current_directory());
}

bool name_starts_with(std::string_view name, std::string_view prefix) noexcept {
  return name.substr(0, prefix.size()) == prefix;  // POSIX names are case-sensitive
}

std::optional<std::string> detail::place_of(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || names::kind_of(name) == names::Kind::unc) return std::nullopt;
  const std::string full = full_name(name);
  if (names::is_invalid(full)) return std::nullopt;
  std::string path = disk_path(full);
  // A drive root given as a relative name lies below the current directory.
  if (path.empty() || path.front() != '/') path = names::full_host_name(path, current_directory());
  return path;
}

bool detail::same_component(std::string_view a, std::string_view b) noexcept { return a == b; }

std::string detail::access_denied_text() { return system_text(EACCES); }

// ---------------------------------------------------------------- reading

struct InputFile::State {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
  bool whole_in_buffer = false;

  ~State() { close_quietly(fd); }
};

InputFile::InputFile(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;
InputFile::~InputFile() = default;

InputFile InputFile::open(std::string_view name, OwnName own_name) {
  DiskName d = resolve(name);
  if (d.error != 0) throw_open(d.full, d.error);
  auto state = std::make_unique<State>();
  // O_NONBLOCK keeps a FIFO of that name from stalling the open. O_NOFOLLOW
  // makes a link as the file's own name fail with ELOOP, while links among
  // the directories above it are still followed. A reader shares the file
  // with other readers only; a save in progress holds it exclusively and
  // makes this fail at once.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (own_name == OwnName::never_link) flags |= O_NOFOLLOW;
  state->fd = open_locked(d.path.c_str(), flags, LOCK_SH);
  if (state->fd < 0) throw_open(d.full, errno);
  struct stat st {};
  if (::fstat(state->fd, &st) != 0) throw_open(d.full, errno);
  // Windows refuses to open a directory as a file; so does this layer, and
  // it refuses devices and pipes, which have no size to read to.
  if (S_ISDIR(st.st_mode)) throw_open(d.full, EISDIR);
  if (!S_ISREG(st.st_mode)) throw_open(d.full, EINVAL);
  state->size = static_cast<std::uint64_t>(st.st_size);
  return InputFile(std::move(state));
}

std::uint64_t InputFile::size() const noexcept { return state_->size; }

std::string_view InputFile::read() {
  State& s = *state_;
  if (s.offset >= s.size) return {};
  if (s.whole_in_buffer) {
    std::size_t at = static_cast<std::size_t>(s.offset);
    s.offset = s.size;
    return {s.buffer.get() + at, static_cast<std::size_t>(s.size) - at};
  }
  if (!s.buffer) {
    s.capacity = static_cast<std::size_t>(std::min<std::uint64_t>(s.size, kReadChunk));
    s.buffer = std::make_unique_for_overwrite<char[]>(s.capacity);
  }
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(s.capacity, s.size - s.offset));
  ssize_t n;
  do {
    n = FILE_OP(::pread(s.fd, s.buffer.get(), want, static_cast<off_t>(s.offset)));
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw ReadError();
  if (n == 0) {  // the file became shorter than it was: it ends here
    s.size = s.offset;
    return {};
  }
  if (s.offset == 0 && static_cast<std::uint64_t>(n) == s.size) s.whole_in_buffer = true;
  s.offset += static_cast<std::uint64_t>(n);
  return {s.buffer.get(), static_cast<std::size_t>(n)};
}

void InputFile::rewind() noexcept { state_->offset = 0; }

void InputFile::seek(std::uint64_t offset) noexcept { state_->offset = std::min(offset, state_->size); }

// ---------------------------------------------------------------- file ranges

namespace {

// How a file range reaches a descriptor: sendfile first (any output since
// Linux 2.6.33, a pipe since 5.12), splice where the output is a pipe on an
// older kernel, and a copy through the program where neither takes it (an
// output opened for appending, a file system without splice).
enum class Mover { sendfile, splice, copy };

// `write_bytes` writes a copied piece; `wait_for_room` waits until `out`
// takes more after EAGAIN.
template <class WriteBytes, class WaitForRoom>
std::uint64_t move_range(int out, InputFile& file, int in, std::uint64_t offset, std::uint64_t length,
                         WriteBytes&& write_bytes, WaitForRoom&& wait_for_room) {
  std::uint64_t done = 0;
  Mover mover = Mover::sendfile;
  while (done < length) {
    if (mover == Mover::copy) {
      file.seek(offset + done);
      for (std::string_view piece = file.read(); !piece.empty() && done < length; piece = file.read()) {
        piece = piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - done)));
        write_bytes(piece);
        done += piece.size();
      }
      return done;
    }
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, 1u << 30));
    off_t at = static_cast<off_t>(offset + done);
    ssize_t n = mover == Mover::sendfile ? ::sendfile(out, in, &at, want)
                                         : ::splice(in, &at, out, nullptr, want, SPLICE_F_MORE);
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) break;  // the file ends here: it has become shorter
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_for_room();
      continue;
    }
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      struct stat st {};
      bool pipe = ::fstat(out, &st) == 0 && S_ISFIFO(st.st_mode);
      mover = (mover == Mover::sendfile && pipe) ? Mover::splice : Mover::copy;
      continue;
    }
    if (errno == EIO) throw ReadError();
    throw WriteError();
  }
  return done;
}

}  // namespace

std::uint64_t write_file_to_output(InputFile& file, std::uint64_t offset, std::uint64_t length) {
  return move_range(
      1, file, file.state_->fd, offset, length, [](std::string_view bytes) { write_output(bytes); },
      [] { wait_for(1, POLLOUT); });
}

std::uint64_t Connection::write_file(std::string_view head, InputFile& file, std::uint64_t offset,
                                     std::uint64_t length, Clock::duration patience, Clock::duration stop_patience) {
  int fd = state_->fd;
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
  return move_range(
      fd, file, file.state_->fd, offset, length,
      [&](std::string_view bytes) { write(bytes, patience, stop_patience); },
      [&] { wait_writable(fd, Clock::now(), patience, stop_patience); });
}

// ---------------------------------------------------------------- saving

namespace {

// How long a new file may lie beside its target before a later save of the
// target takes it for one left by a process killed outright (SIGKILL, a
// crash, a power cut). A save in progress writes its file at once and in
// full, so its last-write time is never that old.
constexpr time_t kStaleAfterSeconds = 60 * 60;

// How often a save draws a new name when the one it drew is taken.
constexpr int kNameAttempts = 100;

// The signals a web server sends to end a program (and a terminal, to end
// a test run). While a save lives they wait, so that none can end the
// process between the creation of its new file and the removal or renaming
// of it; once the save is over the one that came takes effect. The FastCGI
// mode keeps SIGTERM blocked outside its waits already; a save restores the
// mask it found, so that stays so.
sigset_t stop_signals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// The process's umask, which the system gives only by setting another.
mode_t current_umask() noexcept {
  mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}

// Removes from `directory` the new files of earlier saves of the same target
// that are older than kStaleAfterSeconds: regular files only, never
// following a link. A failure only leaves such a file for the next save.
void remove_stale_temps(const std::string& directory, std::string_view prefix) noexcept {
  DIR* dir = ::opendir(directory.empty() ? "/" : directory.c_str());
  if (dir == nullptr) return;
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    if (!names::is_temp_name(entry->d_name, prefix)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime > kStaleAfterSeconds) ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

// Random bytes from the system for a new file's name, as hexadecimal digits.
// Returns false with errno set when the system has none to give.
bool random_name_part(std::string& out) {
  unsigned char bytes[names::kTempRandomBytes];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    ssize_t n = FILE_OP(::getrandom(bytes + have, sizeof bytes - have, 0));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  names::append_hex(out, bytes, sizeof bytes);
  return true;
}

}  // namespace

struct FileReplacement::State {
  std::string full;
  std::string path;
  std::string temp;
  int target_fd = -1;
  int temp_fd = -1;
  bool committed = false;
  // What the new file becomes before it replaces the target: the target's
  // permission bits without set-user-ID, set-group-ID and sticky, and its
  // owner and group; for a new target, 0666 less the umask.
  mode_t mode = 0;
  bool keep_owner = false;
  uid_t owner = 0;
  gid_t group = 0;
  sigset_t old_mask{};
  bool masked = false;

  State() noexcept {
    const sigset_t stops = stop_signals();
    masked = ::sigprocmask(SIG_BLOCK, &stops, &old_mask) == 0;
  }

  ~State() {
    close_quietly(temp_fd);
    if (!committed && !temp.empty()) ::unlink(temp.c_str());
    close_quietly(target_fd);  // releases the lock on the target
    // Last of all: a stop signal that came during the save takes effect now,
    // with nothing of the save left behind.
    if (masked) ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  }

  void write_through(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = FILE_OP(::write(temp_fd, data, size));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw WriteError();  // a short write means a full disk
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

};

FileReplacement::FileReplacement(std::string_view name) : state_(std::make_unique<State>()) {
  State& s = *state_;
  DiskName d = resolve(name);
  s.full = std::move(d.full);
  if (d.error != 0) throw_create(s.full, d.error);
  s.path = std::move(d.path);

  // rename() ignores flock(), so the target is locked exclusively first:
  // this fails while any reader or other save holds it, as a create with
  // no sharing does on Windows. Opening it for writing also refuses a
  // read-only file and a directory of that name, and O_NOFOLLOW a link
  // standing as the memo's own name (ELOOP): the save would replace the
  // link, but it must not seem to have written what the link points at.
  s.mode = 0666 & ~current_umask();
  s.target_fd = open_locked(s.path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, LOCK_EX);
  if (s.target_fd < 0) {
    if (errno != ENOENT) throw_create(s.full, errno);
  } else {
    struct stat st {};
    if (::fstat(s.target_fd, &st) != 0) throw_create(s.full, errno);
    if (S_ISDIR(st.st_mode)) throw_create(s.full, EISDIR);
    if (!S_ISREG(st.st_mode)) throw_create(s.full, EINVAL);
    // A file nobody may write is read-only, also for a process that could
    // write it anyway (root), as a read-only file is on Windows.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) throw_create(s.full, EACCES);
    s.mode = st.st_mode & 0777;
    s.keep_owner = true;
    s.owner = st.st_uid;
    s.group = st.st_gid;
  }

  // The new file lives beside the target, so that the rename stays on one
  // file system. Its name holds random bytes and it is created exclusively,
  // readable by its owner alone: no name planted in the directory can stand
  // in its way for long, and none can send its bytes elsewhere.
  std::size_t slash = s.path.rfind('/');
  const std::string directory = s.path.substr(0, slash + 1);
  const std::string prefix = names::temp_name_prefix(std::string_view(s.path).substr(slash + 1));
  remove_stale_temps(directory, prefix);
  for (int attempt = 1;; ++attempt) {
    std::string temp = directory + prefix;
    if (!random_name_part(temp)) throw_create(s.full, errno);
    temp += names::kTempSuffix;
    s.temp_fd = FILE_OP(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
    if (s.temp_fd >= 0) {
      s.temp = std::move(temp);
      break;
    }
    int code = errno;
    if (code != EEXIST || attempt >= kNameAttempts) throw_create(s.full, code);
  }
}

FileReplacement::FileReplacement(FileReplacement&&) noexcept = default;
FileReplacement& FileReplacement::operator=(FileReplacement&&) noexcept = default;
FileReplacement::~FileReplacement() = default;

void FileReplacement::write(std::string_view bytes) {
  // Callers write in large pieces (a whole memo, or joined slices of it), so
  // each goes straight to the file.
  state_->write_through(bytes.data(), bytes.size());
}

void FileReplacement::commit() {
  State& s = *state_;
  // The owner and group first: a change of owner clears the set-user-ID
  // bits, and the mode comes after it. A process that may not give the file
  // away (not root), or whose system cannot name that owner, keeps what it
  // may: the group alone, or neither.
  if (s.keep_owner && FILE_OP(::fchown(s.temp_fd, s.owner, s.group)) != 0) {
    if (errno != EPERM && errno != EINVAL) throw_create(s.full, errno);
    if (FILE_OP(::fchown(s.temp_fd, static_cast<uid_t>(-1), s.group)) != 0 && errno != EPERM && errno != EINVAL) {
      throw_create(s.full, errno);
    }
  }
  if (FILE_OP(::fchmod(s.temp_fd, s.mode)) != 0) throw_create(s.full, errno);
  // The contents must be on disk before the name points at them, or a crash
  // could leave an empty memo where the old one stood.
  if (FILE_OP(::fsync(s.temp_fd)) != 0) throw WriteError();
  int fd = s.temp_fd;
  s.temp_fd = -1;
  if (FILE_OP(::close(fd)) != 0) throw WriteError();
  // rename() never follows a link standing as the new name: a link planted
  // after the target was opened is replaced, not written through.
  if (FILE_OP(::rename(s.temp.c_str(), s.path.c_str())) != 0) throw_create(s.full, errno);
  s.committed = true;
  // Make the rename itself durable. A file system that cannot flush a
  // directory still has the new contents in place, so failure is ignored.
  std::size_t slash = s.path.rfind('/');
  int dir = ::open(s.path.substr(0, slash + 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// ---------------------------------------------------------------- existence

bool file_exists(std::string_view name) {
  // A wildcard is not a pattern here: no file bears a name holding one.
  if (name.empty() || names::is_separator(name.back()) || name.find_first_of("*?") != std::string_view::npos) {
    return false;
  }
  DiskName d = resolve(name);
  if (d.error != 0) return false;
  struct stat st {};
  return ::stat(d.path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace host
