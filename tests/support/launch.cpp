// Starting a program for a test: everything is made ready before vfork(),
// so that the child does nothing but system calls until execve() (it runs
// in the test's memory, which is not copied: a test of 500 MB starts its
// programs as fast as a small one), and a failure to start is told back
// through a pipe that execve() closes.

#include "tests/support/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace launch {

Input closed_input() { return {}; }
Input bytes(std::string b) { return {.kind = Input::Kind::bytes, .bytes = std::move(b)}; }
Input from_file(std::string path) { return {.kind = Input::Kind::file, .path = std::move(path)}; }
Input from_descriptor(int fd) { return {.kind = Input::Kind::descriptor, .fd = fd}; }

Output capture() { return {}; }
Output reader_leaving_after(std::size_t bytes) { return {.leave_after = bytes}; }
Output to_file(std::string path) { return {.kind = Output::Kind::file, .path = std::move(path)}; }
Output closed_output() { return {.kind = Output::Kind::closed}; }
Output to_descriptor(int fd) { return {.kind = Output::Kind::descriptor, .fd = fd}; }
Output inherited() { return {.kind = Output::Kind::inherited}; }

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_nonblocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The file a program name stands for: as given when it holds a "/", else
// the first executable of that name in the test's PATH (empty: none).
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = std::min(dirs.find(':'), dirs.size());
    const std::string dir(dirs.substr(0, colon));
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs.remove_prefix(std::min(colon + 1, dirs.size()));
  }
  return {};
}

// What the child reports before it dies when it could not become the
// program: the step that failed and its errno.
struct ChildFailure {
  int step;  // 0: chdir, 1: execve
  int error;
};

// A descriptor the child gets at `target`, from the test's `from` (-1:
// closed there).
struct Slot {
  int target;
  int from;
  int high = -1;  // a copy above every target, which the child moves down
};

// Closes the descriptors from `first` to `last`, in a child between vfork()
// and execve(): system calls only.
void close_range_of(int first, int last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
  for (int fd = first; fd <= last && fd < 65536; ++fd) ::close(fd);
}

// Everything the child needs, made before vfork().
struct Plan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // nullptr: the test's
  bool own_group;
  const Slot* slots;
  std::size_t slot_count;
  int highest_target;
  int report;         // where a failure to start is written
  char* pid_digits;   // where the child writes its own process id (nullptr: nowhere)
};

// The child, between vfork() and execve(): it runs in the test's memory,
// so it makes system calls only and never returns.
[[noreturn]] __attribute__((noinline)) void become(const Plan& plan) noexcept {
  if (plan.own_group) ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  ChildFailure failure{0, 0};
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) {
    failure = {0, errno};
  } else {
    for (std::size_t i = 0; i < plan.slot_count; ++i) {
      const Slot& s = plan.slots[i];
      if (s.high >= 0) {
        ::dup2(s.high, s.target);
      } else {
        ::close(s.target);
      }
    }
    // Nothing else of the test's reaches the program.
    close_range_of(plan.highest_target + 1, plan.report - 1);
    close_range_of(plan.report + 1, INT_MAX);
    if (plan.pid_digits != nullptr) {
      char digits[24];
      int n = 0;
      for (long v = ::getpid(); v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
      char* at = plan.pid_digits;
      while (n > 0) *at++ = digits[--n];
      *at = '\0';
    }
    ::execve(plan.path, plan.argv, plan.envp);
    failure = {1, errno};
  }
  ssize_t ignored = ::write(plan.report, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// Starts the child; its process id, or -1 with errno.
__attribute__((noinline)) pid_t start_child(const Plan& plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) become(plan);
  return pid;
}

}  // namespace

Process::Process(const Command& command) { start(command, false); }

Process::~Process() {
  if (running()) kill();
  close_fds();
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (running()) kill();
    close_fds();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    ended_ = other.ended_;
    ending_ = other.ending_;
    in_fd_ = std::exchange(other.in_fd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    exit_fd_ = std::exchange(other.exit_fd_, -1);
  }
  return *this;
}

void Process::close_fds() {
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(exit_fd_);
}

void Process::start(const Command& command, bool feed_later) {
  if (command.argv.empty()) throw std::invalid_argument("launch: no program named");
  if (command.in.kind == Input::Kind::bytes && !feed_later && command.in.bytes.size() > 65536) {
    throw std::length_error("launch: input bytes larger than a pipe; give them as a file");
  }
  const std::string path = find_program(command.argv[0]);
  if (path.empty()) {
    throw std::runtime_error("cannot start " + command.argv[0] + ": " + std::strerror(ENOENT) + " (not in PATH)");
  }
  own_group_ = command.own_group;

  // Descriptors the test opens for the child, closed here once it has them.
  std::vector<int> opened;
  auto cleanup = [&] {
    for (int& fd : opened) close_fd(fd);
  };
  std::vector<Slot> slots;
  try {
    int in_from = -1;
    switch (command.in.kind) {
      case Input::Kind::closed: break;
      case Input::Kind::bytes: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe2");
        in_from = p[0];
        opened.push_back(p[0]);
        in_fd_ = p[1];
        break;
      }
      case Input::Kind::file:
        in_from = ::open(command.in.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in_from < 0) fail("open " + command.in.path);
        opened.push_back(in_from);
        break;
      case Input::Kind::descriptor: in_from = command.in.fd; break;
    }
    slots.push_back({0, in_from});
    for (int target : {1, 2}) {
      const Output& o = target == 1 ? command.out : command.err;
      int& reader = target == 1 ? out_fd_ : err_fd_;
      int from = -1;
      switch (o.kind) {
        case Output::Kind::capture: {
          int p[2];
          if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe2");
          reader = p[0];
          from = p[1];
          opened.push_back(p[1]);
          break;
        }
        case Output::Kind::file:
          from = ::open(o.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (from < 0) fail("open " + o.path);
          opened.push_back(from);
          break;
        case Output::Kind::closed: break;
        case Output::Kind::descriptor: from = o.fd; break;
        case Output::Kind::inherited: from = target; break;
      }
      slots.push_back({target, from});
    }
    for (const auto& [target, from] : command.more_descriptors) slots.push_back({target, from});

    // Copies above every target, so that moving one down never lands on
    // another still to be moved; they close themselves at execve().
    int lowest = 10;
    for (const Slot& s : slots) lowest = std::max(lowest, s.target + 1);
    for (Slot& s : slots) {
      if (s.from < 0) continue;
      s.high = ::fcntl(s.from, F_DUPFD_CLOEXEC, lowest);
      if (s.high < 0) fail("fcntl F_DUPFD_CLOEXEC");
      opened.push_back(s.high);
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) fail("pipe2");
    opened.push_back(report[0]);
    const int report_read = report[0];
    int report_high = ::fcntl(report[1], F_DUPFD_CLOEXEC, lowest);
    ::close(report[1]);
    if (report_high < 0) fail("fcntl F_DUPFD_CLOEXEC");

    // Everything the child needs, made before vfork().
    std::vector<std::string> args = command.argv;
    std::vector<std::string> env = command.env;
    std::size_t pid_at = 0;
    if (!command.pid_variable.empty()) {
      env.push_back(command.pid_variable + "=" + std::string(24, '\0'));
      pid_at = command.pid_variable.size() + 1;
    }
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int highest_target = 2;
    for (const Slot& s : slots) highest_target = std::max(highest_target, s.target);
    const Plan plan{.path = path.c_str(),
                    .argv = argv.data(),
                    .envp = envp.data(),
                    .cwd = command.cwd.empty() ? nullptr : command.cwd.c_str(),
                    .own_group = own_group_,
                    .slots = slots.data(),
                    .slot_count = slots.size(),
                    .highest_target = highest_target,
                    .report = report_high,
                    .pid_digits = command.pid_variable.empty() ? nullptr : envp[env.size() - 1] + pid_at};
    const pid_t pid = start_child(plan);
    if (pid < 0) {
      const int error = errno;
      ::close(report_high);
      errno = error;
      fail("vfork");
    }
    pid_ = pid;
    if (own_group_) ::setpgid(pid, pid);  // as the child does, so that neither waits on the other
    close_fd(report_high);  // the child's copy alone is left: execve() ends it
    ChildFailure failure{};
    ssize_t n;
    do n = ::read(report_read, &failure, sizeof failure);
    while (n < 0 && errno == EINTR);
    cleanup();
    if (n > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid_ = -1;
      close_fds();
      throw std::runtime_error(std::string(failure.step == 0 ? "cannot enter " + command.cwd : "cannot start " + path) + ": " +
                               std::strerror(failure.error));
    }
  } catch (...) {
    cleanup();
    close_fds();
    throw;
  }
  exit_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (command.in.kind == Input::Kind::bytes && !feed_later) {
    std::string_view left = command.in.bytes;
    while (!left.empty()) {
      ssize_t n = ::write(in_fd_, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the program closed its input
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    close_fd(in_fd_);
  }
}

void Process::signal(int sig) const {
  if (running()) ::kill(pid_, sig);
}

Ending Process::reap(bool wait) {
  if (ended_) return ending_;
  int status = 0;
  rusage usage{};
  pid_t done;
  do done = ::wait4(pid_, &status, wait ? 0 : WNOHANG, &usage);
  while (done < 0 && errno == EINTR);
  if (done != pid_) return ending_;
  ended_ = true;
  ending_.max_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) {
    ending_.exited = true;
    ending_.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    ending_.signal = WTERMSIG(status);
  }
  close_fd(exit_fd_);
  return ending_;
}

std::optional<Ending> Process::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    reap(false);
    if (ended_) return ending_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (exit_fd_ >= 0) {
      pollfd p{exit_fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::microseconds>(pause, left));
      pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
  }
}

Ending Process::stop(std::chrono::milliseconds limit) {
  signal(SIGTERM);
  if (std::optional<Ending> e = wait_for(limit)) return *e;
  Ending e = kill();
  e.timed_out = true;
  return e;
}

Ending Process::kill() {
  if (!running()) return ending_;
  ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
  if (own_group_) ::kill(pid_, SIGKILL);  // should it not have its group yet
  return reap(true);
}

long Process::peak_kib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

Result run(const Command& command, std::chrono::milliseconds limit) {
  static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  Result result;
  Process p;
  try {
    p.start(command, true);
  } catch (const std::exception& e) {
    result.start_error = e.what();
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string_view input = command.in.kind == Input::Kind::bytes ? std::string_view(command.in.bytes) : "";
  if (input.empty()) close_fd(p.in_fd_);
  const std::size_t out_limit = command.out.leave_after;
  if (out_limit == 0) close_fd(p.out_fd_);
  for (int fd : {p.in_fd_, p.out_fd_, p.err_fd_}) set_nonblocking(fd);

  // Reads what `fd` has now; closes it at its end, or at `limit` bytes.
  char buffer[1 << 16];
  auto take = [&](int& fd, std::string& into, std::size_t limit_bytes) {
    for (;;) {
      const std::size_t want = std::min(sizeof buffer, limit_bytes - into.size());
      ssize_t n = ::read(fd, buffer, want);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN) || into.size() >= limit_bytes) close_fd(fd);
      if (n <= 0 || fd < 0) return;
    }
  };
  const std::size_t no_limit = static_cast<std::size_t>(-1);
  bool ended = false;
  auto pause = std::chrono::microseconds(200);
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[4] = {{p.in_fd_, POLLOUT, 0}, {p.out_fd_, POLLIN, 0}, {p.err_fd_, POLLIN, 0}, {p.exit_fd_, POLLIN, 0}};
    int wait_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    if (p.exit_fd_ < 0) {
      // No pidfd: look at the process now and then.
      wait_ms = std::min(wait_ms, static_cast<int>(pause.count() / 1000) + 1);
      pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
    if (::poll(fds, 4, wait_ms) < 0 && errno != EINTR) fail("poll");
    if (p.in_fd_ >= 0 && fds[0].revents != 0) {
      ssize_t n = ::write(p.in_fd_, input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) close_fd(p.in_fd_);
    }
    if (p.out_fd_ >= 0 && fds[1].revents != 0) take(p.out_fd_, result.out, out_limit);
    if (p.err_fd_ >= 0 && fds[2].revents != 0) take(p.err_fd_, result.err, no_limit);
    siginfo_t info{};
    ended = ::waitid(P_PID, static_cast<id_t>(p.pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == p.pid_;
  }
  if (result.timed_out) {
    p.kill();
  } else {
    p.reap(true);
  }
  // What it wrote before it ended; a process it left behind holding the
  // same pipe is not waited for.
  close_fd(p.in_fd_);
  if (p.out_fd_ >= 0) take(p.out_fd_, result.out, out_limit);
  if (p.err_fd_ >= 0) take(p.err_fd_, result.err, no_limit);
  static_cast<Ending&>(result) = p.ending_;
  result.timed_out = result.timed_out || p.ending_.timed_out;
  if (result.timed_out) result.exited = false;
  return result;
}

}  // namespace launch
