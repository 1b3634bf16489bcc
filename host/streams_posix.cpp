// The standard streams on POSIX: made safe to use at start-up, and read and
// written whole, waiting where the web server made them non-blocking. And
// the environment, walked once.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/host.h"
#include "host/posix.h"

namespace host {

void detail::wait_for(int fd, short events) noexcept {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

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
      detail::wait_for(0, POLLIN);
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
      detail::wait_for(1, POLLOUT);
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

bool server_gave_up() noexcept {
  // A pipe whose reader has gone polls POLLERR at its writing end; a
  // socket whose peer has closed it polls POLLHUP. A socket the peer only
  // shut for sending (the end of the body, as mod_cgid marks it) polls
  // neither, nor does a file or a terminal.
  pollfd out{1, POLLOUT, 0};
  bool gave_up = ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
  // A stop signal can only be waiting here while a save holds the stop
  // signals back.
  const sigset_t stops = detail::stop_signals();
  sigset_t waiting;
  if (::sigpending(&waiting) != 0) sigemptyset(&waiting);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&stops, sig) == 1 && sigismember(&waiting, sig) == 1) gave_up = true;
  }
  // From now on the run ends on its own, soon: a stop signal, waiting or
  // yet to come, must not end it before the caller has logged what it
  // called off. Ignoring a signal drops it where it waits, too.
  if (gave_up) {
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sigismember(&stops, sig) == 1) ::signal(sig, SIG_IGN);
    }
  }
  return gave_up;
}

void visit_environment(const std::function<void(std::string_view name, const char* value)>& visit) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // An entry without "=" is no variable: no lookup ever finds it.
    const char* equals = std::strchr(*entry, '=');
    if (equals != nullptr) visit({*entry, static_cast<std::size_t>(equals - *entry)}, equals + 1);
  }
}

bool same_environment_name(std::string_view a, std::string_view b) noexcept { return a == b; }

}  // namespace host
