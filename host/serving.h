// The host's side of the FastCGI mode: the listener the web server hands
// over, the connections taken from it (or made within the process, for
// tests), the wait for input on all of them, the stop request, and the pool
// of worker processes with the memory they share. serving_linux.cpp and
// workers_posix.cpp implement it on POSIX, serving_win32.cpp (IIS's named
// pipe) and workers_win32.cpp on Windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "host/host.h"

namespace host {

// Whether the program was handed a listener to serve requests on (FastCGI):
// a listener passed by socket activation (LISTEN_FDS=1 and LISTEN_PID this
// process: descriptor 3), or standard input itself when it is one (POSIX: a
// listening socket, Unix or TCP; Windows: the named pipe IIS hands over).
// A listener passed by socket activation becomes standard input, and the
// LISTEN_* variables are removed so that no child takes them for its own.
// Cheap checks, made before anything else; never throws.
bool input_is_listener() noexcept;

// Whether standard input is a socket of any kind (POSIX): only a server
// hands a program one (a listener it may already have shut down, or a
// connection), while a person's standard input is a terminal, a file or a
// pipe. Windows: false (IIS's pipe is what input_is_listener() finds).
// Never throws.
bool input_is_socket() noexcept;

// Prepares the process for serving connections: standard output and error
// reopened on the null device when closed, a broken connection reported as a
// write error rather than a signal, and a stop request (SIGTERM on POSIX;
// the server's shutdown event or a console control event on Windows)
// recorded rather than ending the process. Throws Error when that cannot be
// done.
void start_serving();

// Raises the process's open-files limit (POSIX: the soft RLIMIT_NOFILE) to
// its hard limit, and answers the limit it then has: the most files,
// sockets included, the process may have open. Windows has no such limit:
// the most a std::uint64_t holds. Never throws.
std::uint64_t raise_open_files_limit() noexcept;

// Whether a stop was requested since start_serving().
bool stop_requested() noexcept;

using Clock = std::chrono::steady_clock;

class InputFile;
class Listener;
struct ConnectionPair;
struct Waiting;

// One connection from the web server, taken from the listener. Nothing on
// it waits: reads and writes take what is there now, and wait_for_events()
// is where the process waits for all of them at once. Move-only; the
// destructor closes it.
class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Reads what has arrived, without waiting: the number of bytes, 0 when
  // the peer closed the connection or reading failed, nothing when no byte
  // is there yet. Never throws.
  std::optional<std::size_t> read_arrived(std::span<char> buffer) noexcept;

  // Writes what the peer takes of `bytes` now, without waiting, and returns
  // how many it took (0: none for now). Throws WriteError when the peer is
  // gone.
  std::size_t write_some(std::string_view bytes);

  // Moves what the peer takes now of bytes [offset, offset + length) of
  // `file`, without waiting (Linux: sendfile). Returns how many it took:
  // nothing when none for now, 0 when the file ends before `offset` (it has
  // become shorter). Throws WriteError when the peer is gone and ReadError
  // when the file cannot be read.
  std::optional<std::uint64_t> send_file_some(const InputFile& file, std::uint64_t offset, std::uint64_t length);

  // Ends what this side sends, as a peer that half-closes its connection:
  // the other side reads the end, and can still answer. IIS's named pipe
  // cannot be half-closed: on a connection taken from it this does nothing.
  // Never throws.
  void end_writing() noexcept;

 private:
  struct State;
  friend class Listener;
  friend ConnectionPair connection_pair();
  friend bool wait_for_events(Listener&, bool, std::span<Waiting>, Clock::time_point) noexcept;
  explicit Connection(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// The listener the web server handed the process, standard input (a
// listening socket on POSIX, IIS's named pipe on Windows), with what the
// serving loop's waits on it keep from one turn to the next; or one that
// hands over a single connection made within the process
// (connection_pair()). Made by the serving process and handed to its loop.
// Move-only.
class Listener {
 public:
  // The listener on standard input (input_is_listener() found it). Throws
  // only std::bad_alloc.
  Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // Whether it hands over one connection at a time: IIS's named pipe has
  // one instance per process, so a process serves one connection until it
  // ends, and so does a listener of one. A listening socket hands over many.
  bool one_at_a_time() const noexcept;

  // Takes a connection that is already waiting (POSIX), or the client that
  // has connected to the pipe (Windows), without waiting: nothing when none
  // is (or when its peer is not allowed: a TCP peer whose address is not
  // one of `allowed_peers`, addresses separated by commas, empty allowing
  // all, is closed at once). Throws only std::bad_alloc.
  std::optional<Connection> accept_waiting(std::string_view allowed_peers);

  // Whether the listener is gone (closed, or failing; a listener of one,
  // once asked again after it handed its connection over): no connection
  // will come any more.
  bool gone() const noexcept;

 private:
  struct State;
  friend bool wait_for_events(Listener&, bool, std::span<Waiting>, Clock::time_point) noexcept;
  friend ConnectionPair connection_pair();
  std::unique_ptr<State> state_;
};

// A connection made within the process, served as the web server's would
// be, through the same host code: `listener` hands the program's end over
// once, to a loop that then serves it as a table of one (as IIS's named
// pipe is served), and `peer` is the web server's end, which a test or a
// fuzz target writes records to and reads answers from (write_some(),
// read_arrived(), end_writing()), so that one thread can take both sides in
// turn. A socket pair on POSIX, whose writes take what fits; two named
// pipes on Windows, whose writes wait for room, so each buffers 4 MB.
struct ConnectionPair {
  Listener listener;
  Connection peer;
};

// Throws Error when the system cannot make one.
ConnectionPair connection_pair();

// One connection the serving loop waits on: what it wants (`read`: bytes
// to arrive; `write`: room for bytes to go out) and, after the wait, what
// happened (`readable` also when the peer closed the connection).
struct Waiting {
  Connection* connection = nullptr;
  bool read = false;
  bool write = false;
  bool readable = false;
  bool writable = false;
};

// Waits until a connection waits on `listener` (only when `listen`), one of
// `connections` can do what it wants, a stop is requested, or `deadline`
// passes. Sets each one's `readable` and `writable` and answers whether a
// new connection waits (or the listener is gone). Never throws.
bool wait_for_events(Listener& listener, bool listen, std::span<Waiting> connections,
                     Clock::time_point deadline) noexcept;

// What a pool's parent tells about its workers and asks of them, beside
// starting and collecting them: the pool's figures and its watchdog. Every
// call is made in the parent but worker_process(); none may throw.
class PoolWatch {
 public:
  virtual ~PoolWatch() = default;
  // In a new worker, before it serves: the slot it fills, 0 to count - 1.
  virtual void worker_process(unsigned slot) noexcept = 0;
  // A worker was started in `slot`; the worker of `slot` has ended.
  virtual void started(unsigned slot) noexcept = 0;
  virtual void ended(unsigned slot) noexcept = 0;
  // Every worker has been started for the first time.
  virtual void ready() noexcept = 0;
  // The pool is stopping: its workers are told to.
  virtual void stopping() noexcept = 0;
  // Looks at the workers at `now`: sets replace[slot] for each running one
  // that stopped serving (it is killed and another started), and answers
  // when to look again (Clock::time_point::max(): never).
  virtual Clock::time_point check(Clock::time_point now, bool* replace) noexcept = 0;
};

// The worker processes of a pool: `count` of them, each running `serve` on
// the listener and exiting with what it returns. The pool's parent calls
// start_due(), check(), reap() and forward_stop() in a loop and waits in
// between (wait()): each turn starts the workers that are due, lets the
// watch look at them, reaps those that ended and forwards a stop to the
// rest. A worker that dies (a signal, an exit code other than 0) is
// replaced, after a pause that grows while workers keep dying young, so
// that a worker that cannot start does not make the parent spin. A worker
// that exits with 0 (the listener is gone) ends the pool. On a stop request
// every worker gets SIGTERM and finishes its request. `watch`, when given,
// hears of every start and end and looks at the workers when it asks to (a
// worker it finds stuck is killed, and replaced). Not on Windows, where IIS
// keeps the processes.
class WorkerPool {
 public:
  WorkerPool(unsigned count, std::function<int()> serve, PoolWatch* watch = nullptr);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the workers that are due at `now`. Throws Error when no worker
  // could be started at all and none ever was.
  void start_due(Clock::time_point now);
  // Lets the watch look at the workers when it is due, at `now`.
  void check(Clock::time_point now);
  // Collects the workers that ended, at `now`.
  void reap(Clock::time_point now);
  // Once a stop is requested or the listener is gone: SIGTERM to every
  // worker, once. Answers whether the pool is over (no worker left).
  bool forward_stop();
  // Waits for a worker to end, a stop, or the time to start one again.
  void wait() noexcept;

  // How many workers run.
  unsigned running() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// `bytes` of zeroed memory that this process shares with every process it
// forks afterwards (the workers of a pool), and they with each other. Lives
// as long as the process. Windows (one process serves): ordinary memory.
// Throws Error.
void* shared_memory(std::size_t bytes);

// Runs a pool of `count` workers until it is over. Returns 0, or throws
// Error when no worker can be started at all (or, on Windows, where IIS
// keeps the processes).
int run_workers(unsigned count, std::function<int()> serve, PoolWatch* watch = nullptr);

}  // namespace host
