// Starting a program for a test, the one way the C++ tests do it on POSIX:
// its arguments, its whole environment, its directory, its standard streams
// (bytes, a file, a given descriptor or closed; captured, a file, a given
// descriptor or closed), more descriptors (a listener on 3, as a service
// manager hands one over), its own process group, and waiting with a time
// limit that kills the group. run() starts a program and waits for it;
// Process starts one that the test talks to and stops itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace launch {

// Standard input.
struct Input {
  enum class Kind { closed, bytes, file, descriptor };
  Kind kind = Kind::closed;
  std::string bytes{};  // Kind::bytes: written to a pipe, which is then closed
  std::string path{};   // Kind::file: opened for reading
  int fd = -1;        // Kind::descriptor: the test's descriptor (a socket, say), left open there
};
Input closed_input();
Input bytes(std::string b);
Input from_file(std::string path);
Input from_descriptor(int fd);

// Standard output or standard error.
struct Output {
  enum class Kind { capture, file, closed, descriptor, inherited };
  Kind kind = Kind::capture;
  std::string path{};  // Kind::file: created, or emptied, for writing
  int fd = -1;       // Kind::descriptor: the test's descriptor, left open there
  std::size_t leave_after = static_cast<std::size_t>(-1);  // Kind::capture: the reader closes its end
                                                           // after this many bytes, as a reader that leaves
};
Output capture();
Output reader_leaving_after(std::size_t bytes);
Output to_file(std::string path);
Output closed_output();
Output to_descriptor(int fd);
Output inherited();  // the test's own

struct Command {
  // The program and its arguments. A program named without a "/" is looked
  // up in the test's PATH.
  std::vector<std::string> argv{};
  std::vector<std::string> env{};  // "NAME=value": the whole environment, nothing else leaks in
  std::string cwd{};             // empty: the test's
  Input in{};
  Output out{};
  Output err{};
  // More descriptors the program gets: {its number, the test's descriptor}.
  // Every other descriptor of the test stays out of it.
  std::vector<std::pair<int, int>> more_descriptors{};
  // Set in its environment to its own process id, as a service manager sets
  // LISTEN_PID for the process it hands a socket to. Empty: none.
  std::string pid_variable{};
  // Its own process group, so that a time limit kills whatever it started
  // (a runner such as Wine starts more than one process).
  bool own_group = true;
};

// How a program ended.
struct Ending {
  bool exited = false;  // by exit() rather than a signal
  int exit_code = -1;
  int signal = 0;
  bool timed_out = false;  // still running at the limit, and killed
  long max_rss_kib = 0;    // the most memory it held
  // Its exit code, or 128 + the signal that ended it, as a shell tells it.
  int code() const { return exited ? exit_code : 128 + signal; }
};

struct Result : Ending {
  std::string out{};  // Output::capture: what it wrote
  std::string err{};
  std::string start_error{};  // why it could not be started (then nothing else counts)
};

// Starts `command`, feeds its input, reads what it captures, and waits at
// most `limit` for it to end, killing it (its group) then. SIGPIPE is
// ignored in the test from then on (a program that stops reading its input
// must not end the test); the program gets the default action.
Result run(const Command& command, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A program started and left running; the test talks to it (a listener, a
// pipe) and stops it. The destructor kills it (its group) and reaps it if
// it is still running.
class Process {
 public:
  Process() = default;  // none yet: one started later is moved in
  // Throws std::runtime_error when the program cannot be started. Input
  // bytes are written at once, so they must fit in a pipe (64 KiB).
  explicit Process(const Command& command);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !ended_; }
  // Sends `sig` to the process alone.
  void signal(int sig) const;
  // Waits up to `limit` for it to end (zero: only looks). Nothing when it
  // is still running then.
  std::optional<Ending> wait_for(std::chrono::milliseconds limit);
  // SIGTERM, then waits up to `limit`; SIGKILL to its group after that.
  Ending stop(std::chrono::milliseconds limit);
  // Kills its group with SIGKILL and reaps it.
  Ending kill();
  // The reading end of a captured standard output or error (-1: none).
  int output() const { return out_fd_; }
  int errors() const { return err_fd_; }
  // The most memory it has held so far, in KiB (VmHWM), or -1.
  long peak_kib() const;

 private:
  friend Result run(const Command&, std::chrono::milliseconds);
  void start(const Command& command, bool feed_later);
  Ending reap(bool wait);
  void close_fds();

  pid_t pid_ = -1;
  bool own_group_ = true;
  bool ended_ = false;
  Ending ending_;
  int in_fd_ = -1;   // the writing end of an input pipe not yet fed (run() feeds it)
  int out_fd_ = -1;
  int err_fd_ = -1;
  int exit_fd_ = -1;  // a pidfd: readable once the process has ended (-1 where the kernel has none)
};

}  // namespace launch
