// Starting the program with chosen standard streams, and the small file
// helpers the proof tests share.

#include "tests/proof/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "tests/visible.h"

namespace proof {

namespace {

// Throws with the text for the current errno, so it must be called straight after the failing
// call, before anything else can change errno.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The run loop depends on this: a pipe with nothing to give or no room answers EAGAIN instead of
// blocking, so one stalled stream cannot hold up the other two.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Setting -1 marks the stream as finished: poll ignores negative descriptors and the run loop ends
// once all three are -1, so calling it twice does no harm.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// The pointers in envp and argv point into `env` and program(), which the child's copied memory
// still holds when execve runs.
pid_t spawn(const std::vector<std::string>& env, int in_fd, int out_fd, int err_fd) {
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program().c_str()), nullptr};
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // Out of the way of 0, 1 and 2 first, so that no descriptor is lost
    // when one of them already sits there.
    const int wanted[3] = {in_fd, out_fd, err_fd};
    int high[3];
    // Copies go to 10 or higher first. For example, if out_fd is 0, moving in_fd onto 0 first
    // would close it before it reached 1. These high copies carry close-on-exec, while dup2 clears
    // that flag on 0, 1 and 2, so only those three reach the program.
    for (int i = 0; i < 3; ++i) high[i] = wanted[i] >= 0 ? ::fcntl(wanted[i], F_DUPFD_CLOEXEC, 10) : -1;
    for (int i = 0; i < 3; ++i) {
      if (high[i] >= 0) ::dup2(high[i], i);
      else ::close(i);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  // The caller must reap this pid, as run does with wait4.
  return pid;
}

// Feeds standard input, drains output and error through one poll loop until all three are closed
// or the deadline passes, then reaps the child. A child still running is killed.
Outcome run(const std::vector<std::string>& env, const Streams& streams, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int child_out = -1;
  // Every pipe is close-on-exec, so the child holds only what spawn placed on 0 to 2. A stray
  // write end left in the child would keep a pipe open, and the read would never see end of file.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe");
  if (streams.in == Streams::In::bytes && ::pipe2(in_pipe, O_CLOEXEC) != 0) fail("pipe");
  if (streams.in == Streams::In::file) {
    in_pipe[0] = ::open(streams.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_pipe[0] < 0) fail("open input file");
  }
  switch (streams.out) {
    case Streams::Out::capture:
    case Streams::Out::reader_leaves:
      if (::pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe");
      child_out = out_pipe[1];
      break;
    case Streams::Out::file:
      // Without O_CREAT the file must already exist, such as /dev/full.
      child_out = ::open(streams.out_file.c_str(), O_WRONLY | O_CLOEXEC);
      if (child_out < 0) fail("open output file");
      break;
    case Streams::Out::closed:
      break;
  }

  const auto deadline = Clock::now() + limit;
  const pid_t pid = spawn(env, in_pipe[0], child_out, err_pipe[1]);
  // The parent drops the child's ends. While it still held err_pipe[1] or out_pipe[1], its reads
  // would never return 0.
  close_fd(in_pipe[0]);
  close_fd(err_pipe[1]);
  if (streams.out == Streams::Out::file) ::close(child_out);
  close_fd(out_pipe[1]);

  Outcome outcome;
  int to_child = in_pipe[1];
  int from_child = out_pipe[0];
  int errors = err_pipe[0];
  for (int fd : {to_child, from_child, errors}) {
    if (fd >= 0) set_nonblocking(fd);
  }
  std::string_view pending = streams.in == Streams::In::bytes ? std::string_view(streams.input) : std::string_view();
  // Nothing to send, so standard input is closed at once and the child reads end of file.
  if (pending.empty()) close_fd(to_child);
  // A reader that leaves after zero bytes is gone before the child's first write.
  if (streams.out == Streams::Out::reader_leaves && streams.read_before_leaving == 0) close_fd(from_child);

  char buffer[1 << 16];
  while (to_child >= 0 || from_child >= 0 || errors >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      outcome.timed_out = true;
      break;
    }
    pollfd fds[3] = {{to_child, POLLOUT, 0}, {from_child, POLLIN, 0}, {errors, POLLIN, 0}};
    if (::poll(fds, 3, static_cast<int>(left)) < 0 && errno != EINTR) fail("poll");
    if (to_child >= 0 && fds[0].revents != 0) {
      ssize_t n = ::write(to_child, pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      if ((n < 0 && errno != EAGAIN) || pending.empty()) close_fd(to_child);
    }
    if (from_child >= 0 && fds[1].revents != 0) {
      std::size_t want = sizeof buffer;
      if (streams.out == Streams::Out::reader_leaves) {
        // The read never goes past the limit. For example, with read_before_leaving 100000 and
        // 65536 already read, want is 34464.
        want = std::min(want, streams.read_before_leaving - outcome.output.size());
      }
      ssize_t n = ::read(from_child, buffer, want);
      if (n > 0) outcome.output.append(buffer, static_cast<std::size_t>(n));
      if ((n < 0 && errno != EAGAIN) || n == 0) close_fd(from_child);
      // Once the limit is reached the read end closes, and the child's next write meets a pipe
      // without a reader. spawn gave SIGPIPE its default action there.
      if (streams.out == Streams::Out::reader_leaves && outcome.output.size() >= streams.read_before_leaving) {
        close_fd(from_child);
      }
    }
    if (errors >= 0 && fds[2].revents != 0) {
      ssize_t n = ::read(errors, buffer, sizeof buffer);
      if (n > 0) outcome.error.append(buffer, static_cast<std::size_t>(n));
      if ((n < 0 && errno != EAGAIN) || n == 0) close_fd(errors);
    }
  }
  close_fd(to_child);
  close_fd(from_child);
  close_fd(errors);

  int status = 0;
  rusage usage {};
  // Polls with WNOHANG and 1 ms sleeps against the same deadline. Past it, the child is killed and
  // waited for without WNOHANG.
  for (;;) {
    pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) fail("wait4");
    if (outcome.timed_out || Clock::now() >= deadline) {
      outcome.timed_out = true;
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Linux gives ru_maxrss in kilobytes.
  outcome.max_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(status)) {
    // A run that hit the deadline never counts as exited, even when its status shows an exit.
    outcome.exited = !outcome.timed_out;
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

std::vector<std::string> cgi_env(std::string_view path_info, std::string_view content_length,
                                 const std::string& drives, std::string_view protocol) {
  std::vector<std::string> env = {
      "PATH_INFO=" + std::string(path_info),
      "REQUEST_METHOD=POST",
      "CONTENT_LENGTH=" + std::string(content_length),
      "ZORVAN_DRIVES=" + drives,
  };
  // With no protocol the program gets no SERVER_PROTOCOL and, as the tests treat it, writes no
  // header block.
  if (!protocol.empty()) env.push_back("SERVER_PROTOCOL=" + std::string(protocol));
  // A sanitizer build reports into standard error, where the test sees it.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
  return env;
}

// The reserve covers the worst case of three bytes out per byte in. For example, CR LF becomes
// "%0D%0A" and the byte 0xE7 becomes "%E7".
std::string form_encode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Going through unsigned char keeps c >> 4 within 0 to 15 for bytes above 127.
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the XXXXXX in pattern's own
  // buffer.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zorvan-proof-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code form keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives this marker text instead of an exception, so a test's comparison fails
  // and shows the path.
  if (!in) return "(no file " + path + ")";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // One check on flush catches both a failed write and a failed flush.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string visible(std::string_view bytes, std::size_t limit) { return tests::visible(bytes, limit); }

std::string system_text(int code) {
  std::string text = std::strerror(code);
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  return text;
}

std::vector<std::string> without_quarantine(std::vector<std::string> env) {
#if defined(__SANITIZE_ADDRESS__)
  for (std::string& e : env) {
    // Only the first ASAN_OPTIONS entry gets the option added; with none, a new entry is pushed.
    if (e.rfind("ASAN_OPTIONS=", 0) == 0) {
      e += ":quarantine_size_mb=0";
      return env;
    }
  }
  env.push_back("ASAN_OPTIONS=quarantine_size_mb=0");
#endif
  return env;
}

}  // namespace proof
