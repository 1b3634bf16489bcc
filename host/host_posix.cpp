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

#include "base/ascii.h"
#include "base/file_message.h"
#include "host/host.h"
#include "host/names.h"
#include "host/system.h"

namespace host {

// ---------------------------------------------------------------- errors

detail::Code detail::last_error() noexcept { return errno; }

// strerror() without the trailing blanks, control bytes and full stops, so
// that every message ends the same way on every host.
std::string detail::system_text(Code code) { return base::trimmed_reason(std::strerror(code)); }

bool detail::means_not_found(Code code) noexcept { return code == ENOENT; }
bool detail::means_exists(Code code) noexcept { return code == EEXIST; }
detail::Code detail::access_denied_code() noexcept { return EACCES; }

// Tests name their faults as errno values: here they are what they say.
void detail::set_fault_error(int error) noexcept { errno = error; }

namespace {

using detail::system_text;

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

// The directory that holds the drives, as set_drives_root() set it.
std::string& drives_root() noexcept {
  static std::string root = "/mnt";
  return root;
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
  path += base::ascii::lower(full[0]);
  for (char c : full.substr(2)) path += (c == '\\') ? '/' : c;
  return path;
}

// A name resolved for the disk: its absolute form for messages, the host
// path to hand to the system, or the error code that stands for a name no
// file can bear.
struct DiskName {
  std::string full;
  std::string path;
  detail::Code error = 0;
};

DiskName resolve(std::string_view name) {
  DiskName d;
  d.full = full_name(name);
  if (detail::unusable_name(name, d.full)) {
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

int fd_of(const detail::File& file) noexcept { return static_cast<int>(file.handle()); }

// Opens a file and takes a flock() on it without waiting. Returns a file
// that is not open, with errno set, when it cannot. On a network file system
// another host may replace the file between the lookup and the open, or,
// where the open is deferred, the lock; the handle is then stale (ESTALE)
// and the name is looked up once more.
detail::File open_locked(const char* path, int flags, int lock) noexcept {
  for (int attempt = 0;; ++attempt) {
    detail::File file(FILE_OP(-1, ::open(path, flags)));
    if (file.is_open() && FILE_OP(-1, ::flock(fd_of(file), lock | LOCK_NB)) == 0) return file;
    const int code = errno;
    file.close();
    errno = code;
    if (code != ESTALE || attempt > 0) return file;
  }
}

// Waits until a descriptor that was opened non-blocking by the web server
// is ready, so that EAGAIN never ends a read or a write early.
void wait_for(int fd, short events) noexcept {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

// ---------------------------------------------------------------- process

void start() {
  // A closed pipe must surface as a failed write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (::fcntl(1, F_GETFD) == -1) throw base::Error("Standard output is not open");
  // Keep the lowest descriptors taken, so that no file opened later
  // becomes standard input or standard error by accident.
  for (int fd : {0, 2}) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
    }
  }
}

std::size_t read_input(std::span<char> buffer) noexcept {
  for (;;) {
    ssize_t n = ::read(0, buffer.data(), buffer.size());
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
    throw base::WriteError();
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

// ---------------------------------------------------------------- serving

namespace {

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
  int fd() const noexcept { return fd_of(socket); }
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
          if (!any_started) throw base::Error("Cannot start a worker process: " + system_text(errno));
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

void set_drives_root(std::string root) { drives_root() = root.empty() ? std::string("/mnt") : std::move(root); }

std::optional<std::string> detail::place_of(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || names::kind_of(name) == names::Kind::unc) return std::nullopt;
  const std::string full = full_name(name);
  if (names::is_invalid(full)) return std::nullopt;
  std::string path = disk_path(full);
  // A drive root given as a relative name lies below the current directory.
  if (path.empty() || path.front() != '/') path = names::full_host_name(path, current_directory());
  return path;
}

bool detail::file_exists_on_disk(std::string_view name) {
  DiskName d = resolve(name);
  if (d.error != 0) return false;
  struct stat st {};
  return ::stat(d.path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------- files

bool detail::File::close() noexcept {
  if (handle_ == -1) return true;
  return ::close(static_cast<int>(release())) == 0;
}

std::size_t detail::File::read_at(char* buffer, std::size_t size, std::uint64_t offset) const {
  for (;;) {
    ssize_t n = FILE_OP(-1, ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset)));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw base::ReadError();
  }
}

void detail::File::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    ssize_t n = FILE_OP(-1, ::write(static_cast<int>(handle_), bytes.data(), bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw base::WriteError();  // a short write means a full disk
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---------------------------------------------------------------- reading

InputFile InputFile::open(std::string_view name, OwnName own_name) {
  DiskName d = resolve(name);
  if (d.error != 0) detail::throw_open(d.full, d.error);
  auto state = std::make_unique<State>();
  // O_NONBLOCK keeps a FIFO of that name from stalling the open. O_NOFOLLOW
  // makes a link as the file's own name fail with ELOOP, while links among
  // the directories above it are still followed. A reader shares the file
  // with other readers only; a save in progress holds it exclusively and
  // makes this fail at once.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (own_name == OwnName::never_link) flags |= O_NOFOLLOW;
  state->file = open_locked(d.path.c_str(), flags, LOCK_SH);
  if (!state->file.is_open()) detail::throw_open(d.full, errno);
  struct stat st {};
  if (FILE_OP(-1, ::fstat(fd_of(state->file), &st)) != 0) detail::throw_open(d.full, errno);
  // Windows refuses to open a directory as a file; so does this layer, and
  // it refuses devices and pipes, which have no size to read to.
  if (S_ISDIR(st.st_mode)) detail::throw_open(d.full, EISDIR);
  if (!S_ISREG(st.st_mode)) detail::throw_open(d.full, EINVAL);
  state->size = static_cast<std::uint64_t>(st.st_size);
  return InputFile(std::move(state));
}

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
std::uint64_t move_range(int out, const InputFile& file, int in, std::uint64_t offset, std::uint64_t length,
                         WriteBytes&& write_bytes, WaitForRoom&& wait_for_room) {
  std::uint64_t done = 0;
  Mover mover = Mover::sendfile;
  while (done < length) {
    if (mover == Mover::copy) return done + copy_range(file, offset + done, length - done, write_bytes);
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
    if (errno == EIO) throw base::ReadError();
    throw base::WriteError();
  }
  return done;
}

}  // namespace

std::uint64_t write_file_to_output(const InputFile& file, std::uint64_t offset, std::uint64_t length) {
  return move_range(
      1, file, fd_of(file.state_->file), offset, length, [](std::string_view bytes) { write_output(bytes); },
      [] { wait_for(1, POLLOUT); });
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
  return move_range(
      fd, file, fd_of(file.state_->file), offset, length,
      [&](std::string_view bytes) { write(bytes, patience, stop_patience); },
      [&] { wait_writable(fd, Clock::now(), patience, stop_patience); });
}

// ---------------------------------------------------------------- saving

namespace {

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

}  // namespace

bool detail::random_bytes(unsigned char* bytes, std::size_t size) noexcept {
  std::size_t have = 0;
  while (have < size) {
    ssize_t n = FILE_OP(-1, ::getrandom(bytes + have, size - have, 0));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

detail::File detail::create_exclusive(const std::string& name) {
  return File(FILE_OP(-1, ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600)));
}

void detail::remove_stale_temps(const std::string& directory, std::string_view prefix) noexcept {
  DIR* dir = ::opendir(directory.empty() ? "/" : directory.c_str());
  if (dir == nullptr) return;
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    if (!names::is_temp_name(entry->d_name, prefix)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime > kStaleAfterSeconds) FILE_OP(-1, ::unlinkat(::dirfd(dir), entry->d_name, 0));
  }
  ::closedir(dir);
}

// What the new file becomes before it replaces the target: the target's
// permission bits without set-user-ID, set-group-ID and sticky, and its
// owner and group; for a new target, 0666 less the umask. And the signal
// mask the save found, restored once it is over.
struct FileReplacement::State::Own {
  mode_t mode = 0;
  bool keep_owner = false;
  uid_t owner = 0;
  gid_t group = 0;
  sigset_t old_mask{};
  bool masked = false;
};

FileReplacement::State::State() : own(std::make_unique<Own>()) {
  const sigset_t stops = stop_signals();
  own->masked = ::sigprocmask(SIG_BLOCK, &stops, &own->old_mask) == 0;
}

FileReplacement::State::~State() {
  temp_file.close();
  if (!committed && !temp.empty()) FILE_OP(-1, ::unlink(temp.c_str()));
  target.close();  // releases the lock on the target
  // Last of all: a stop signal that came during the save takes effect now,
  // with nothing of the save left behind.
  if (own->masked) ::sigprocmask(SIG_SETMASK, &own->old_mask, nullptr);
}

FileReplacement::FileReplacement(std::string_view name) : state_(std::make_unique<State>()) {
  State& s = *state_;
  DiskName d = resolve(name);
  s.full = std::move(d.full);
  if (d.error != 0) detail::throw_create(s.full, d.error);
  s.path = std::move(d.path);

  // rename() ignores flock(), so the target is locked exclusively first:
  // this fails while any reader or other save holds it, as a create with
  // no sharing does on Windows. Opening it for writing also refuses a
  // read-only file and a directory of that name, and O_NOFOLLOW a link
  // standing as the memo's own name (ELOOP): the save would replace the
  // link, but it must not seem to have written what the link points at.
  State::Own& own = *s.own;
  own.mode = 0666 & ~current_umask();
  s.target = open_locked(s.path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, LOCK_EX);
  if (!s.target.is_open()) {
    if (errno != ENOENT) detail::throw_create(s.full, errno);
  } else {
    struct stat st {};
    if (FILE_OP(-1, ::fstat(fd_of(s.target), &st)) != 0) detail::throw_create(s.full, errno);
    if (S_ISDIR(st.st_mode)) detail::throw_create(s.full, EISDIR);
    if (!S_ISREG(st.st_mode)) detail::throw_create(s.full, EINVAL);
    // A file nobody may write is read-only, also for a process that could
    // write it anyway (root), as a read-only file is on Windows.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) detail::throw_create(s.full, EACCES);
    own.mode = st.st_mode & 0777;
    own.keep_owner = true;
    own.owner = st.st_uid;
    own.group = st.st_gid;
  }
  const std::size_t slash = s.path.rfind('/');
  s.temp_file = detail::create_temp_file(s.full, s.path.substr(0, slash + 1),
                                         std::string_view(s.path).substr(slash + 1), s.temp);
}

void FileReplacement::commit() {
  State& s = *state_;
  const State::Own& own = *s.own;
  const int fd = fd_of(s.temp_file);
  // The owner and group first: a change of owner clears the set-user-ID
  // bits, and the mode comes after it. A process that may not give the file
  // away (not root), or whose system cannot name that owner, keeps what it
  // may: the group alone, or neither.
  if (own.keep_owner && FILE_OP(-1, ::fchown(fd, own.owner, own.group)) != 0) {
    if (errno != EPERM && errno != EINVAL) detail::throw_create(s.full, errno);
    if (FILE_OP(-1, ::fchown(fd, static_cast<uid_t>(-1), own.group)) != 0 && errno != EPERM && errno != EINVAL) {
      detail::throw_create(s.full, errno);
    }
  }
  if (FILE_OP(-1, ::fchmod(fd, own.mode)) != 0) detail::throw_create(s.full, errno);
  // The contents must be on disk before the name points at them, or a crash
  // could leave an empty memo where the old one stood.
  if (FILE_OP(-1, ::fsync(fd)) != 0) throw base::WriteError();
  // The descriptor is gone even when closing it reports a failure.
  const bool closed = s.temp_file.close();
  if (!FILE_OP(false, closed)) throw base::WriteError();
  // rename() never follows a link standing as the new name: a link planted
  // after the target was opened is replaced, not written through.
  if (FILE_OP(-1, ::rename(s.temp.c_str(), s.path.c_str())) != 0) detail::throw_create(s.full, errno);
  s.committed = true;
  // Make the rename itself durable. A file system that cannot flush a
  // directory still has the new contents in place, so failure is ignored.
  const std::size_t slash = s.path.rfind('/');
  const int dir = ::open(s.path.substr(0, slash + 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    FILE_OP(-1, ::fsync(dir));
    ::close(dir);
  }
}

}  // namespace host
