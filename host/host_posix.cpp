// The host layer on POSIX systems. Windows drive names map to directories
// under $ZORVAN_DRIVES (default /mnt): C:\Memos is /mnt/c/Memos. Sharing
// follows the Windows rules with flock(): readers share a file, a save needs
// it to itself, and a conflict fails at once.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/faults.h"
#include "host/file_message.h"
#include "host/host.h"
#include "host/names.h"

namespace host {

namespace {

#ifdef ZORVAN_FAULTS
int fault_countdown = 0;
int fault_error = 0;
int fault_calls = 0;

bool injected() noexcept {
  ++fault_calls;
  if (fault_countdown > 0 && --fault_countdown == 0) {
    errno = fault_error;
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
  if (name.find('\0') != std::string_view::npos || names::is_invalid(d.full)) {
    d.error = EINVAL;
    return d;
  }
  switch (names::kind_of(name)) {
    case names::Kind::drive: {
      std::string_view root = drives_root();
      d.path.reserve(root.size() + d.full.size() + 1);
      d.path += root;
      d.path += '/';
      char letter = name[0];
      d.path += (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter - 'A' + 'a') : letter;
      for (char c : std::string_view(d.full).substr(2)) d.path += (c == '\\') ? '/' : c;
      break;
    }
    case names::Kind::unc:
      d.error = ENOENT;  // no network shares on this host
      break;
    case names::Kind::host:
      d.path = d.full;
      break;
  }
  return d;
}

void close_quietly(int fd) noexcept {
  if (fd >= 0) ::close(fd);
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
void fail_nth(int n, int error) {
  fault_countdown = n;
  fault_error = error;
}
int calls() { return fault_calls; }
void reset() {
  fault_countdown = 0;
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

InputFile InputFile::open(std::string_view name) {
  DiskName d = resolve(name);
  if (d.error != 0) throw_open(d.full, d.error);
  auto state = std::make_unique<State>();
  // O_NONBLOCK keeps a FIFO of that name from stalling the open.
  state->fd = FILE_OP(::open(d.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (state->fd < 0) throw_open(d.full, errno);
  // A reader shares the file with other readers only; a save in progress
  // holds it exclusively and makes this fail at once.
  if (FILE_OP(::flock(state->fd, LOCK_SH | LOCK_NB)) != 0) throw_open(d.full, errno);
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
    s.offset = s.size;
    return {s.buffer.get(), static_cast<std::size_t>(s.size)};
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

// ---------------------------------------------------------------- saving

struct FileReplacement::State {
  std::string full;
  std::string path;
  std::string temp;
  int target_fd = -1;
  int temp_fd = -1;
  bool committed = false;

  ~State() {
    close_quietly(temp_fd);
    if (!committed && !temp.empty()) ::unlink(temp.c_str());
    close_quietly(target_fd);  // releases the lock on the target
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
  // read-only file and a directory of that name.
  mode_t mode = 0666;
  s.target_fd = FILE_OP(::open(s.path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (s.target_fd < 0) {
    if (errno != ENOENT) throw_create(s.full, errno);
  } else {
    if (FILE_OP(::flock(s.target_fd, LOCK_EX | LOCK_NB)) != 0) throw_create(s.full, errno);
    struct stat st {};
    if (::fstat(s.target_fd, &st) != 0) throw_create(s.full, errno);
    if (S_ISDIR(st.st_mode)) throw_create(s.full, EISDIR);
    if (!S_ISREG(st.st_mode)) throw_create(s.full, EINVAL);
    // A file nobody may write is read-only, also for a process that could
    // write it anyway (root), as a read-only file is on Windows.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) throw_create(s.full, EACCES);
    mode = st.st_mode & 07777;
  }

  // The new file lives beside the target, so that the rename stays on one
  // file system; its name begins with a full stop and cannot be a memo's.
  std::size_t slash = s.path.rfind('/');
  std::string_view base = std::string_view(s.path).substr(slash + 1).substr(0, 64);
  std::string stem = s.path.substr(0, slash + 1) + "." + std::string(base) + "." + std::to_string(::getpid());
  for (int attempt = 0;; ++attempt) {
    s.temp = stem + "-" + std::to_string(attempt) + ".tmp";
    s.temp_fd = FILE_OP(::open(s.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
    if (s.temp_fd >= 0) break;
    int code = errno;
    if (code != EEXIST || attempt >= 100) {
      s.temp.clear();
      throw_create(s.full, code);
    }
  }
  if (mode != 0666) ::fchmod(s.temp_fd, mode);  // keep the permissions the target had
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
  // The contents must be on disk before the name points at them, or a crash
  // could leave an empty memo where the old one stood.
  if (FILE_OP(::fsync(s.temp_fd)) != 0) throw WriteError();
  int fd = s.temp_fd;
  s.temp_fd = -1;
  if (FILE_OP(::close(fd)) != 0) throw WriteError();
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
