// The host's side of the FastCGI mode: the listener the web server hands
// over, the connections taken from it, the wait for input on all of them,
// the stop request, and the pool of worker processes. serving_linux.cpp
// and workers_posix.cpp implement it on POSIX, serving_win32.cpp on Windows
// (IIS's named pipe).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Whether one process can keep several connections from the listener at
// once (POSIX sockets). IIS's named pipe has one instance per process, so
// on Windows a process serves one connection at a time.
bool serves_many_connections() noexcept;

// Prepares the process for serving connections: standard output and error
// reopened on the null device when closed, a broken connection reported as a
// write error rather than a signal, and a stop request (SIGTERM on POSIX;
// the server's shutdown event or a console control event on Windows)
// recorded rather than ending the process. Throws Error when that cannot be
// done.
void start_serving();

// Whether a stop was requested since start_serving().
bool stop_requested() noexcept;

using Clock = std::chrono::steady_clock;

class InputFile;

// One connection from the web server, accepted on the listener. Move-only;
// the destructor closes it.
class Connection {
 public:
  // Waits for the next connection and returns it. Returns nothing when a stop
  // was requested or the listener was closed. A TCP peer whose address is not
  // one of `allowed_peers` (addresses separated by commas; empty allows all)
  // is closed at once and the wait goes on. Throws only std::bad_alloc.
  static std::optional<Connection> accept_next(std::string_view allowed_peers);

  // Takes a connection that is already waiting on the listener, without
  // waiting: nothing when none is (or when its peer is not allowed, as for
  // accept_next). Sets `listener_gone` when the listener was closed. Throws
  // only std::bad_alloc.
  static std::optional<Connection> accept_waiting(std::string_view allowed_peers, bool& listener_gone);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Reads up to buffer.size() bytes, waiting for at least one. Returns 0
  // when the peer closed the connection or reading failed, and, when `idle`
  // (between requests), when a stop is requested while it waits. Never
  // throws.
  std::size_t read(std::span<char> buffer, bool idle) noexcept;

  // Reads what has arrived, without waiting: the number of bytes, 0 when
  // the peer closed the connection or reading failed, nothing when no byte
  // is there yet. Never throws.
  std::optional<std::size_t> read_arrived(std::span<char> buffer) noexcept;

  // Writes all of `bytes`. Throws WriteError when the peer is gone, and when
  // it takes no byte for `patience` (a peer that stopped reading); once a
  // stop is requested, for at most `stop_patience`. A zero patience waits
  // as long as it takes.
  void write(std::string_view bytes, Clock::duration patience = {}, Clock::duration stop_patience = {});

  // Writes all of `head`, then bytes [offset, offset + length) of `file`,
  // moved as write_file_to_output() moves them. Returns the number of file
  // bytes written: fewer than `length` only when the file has become shorter
  // meanwhile. Throws WriteError when the peer is gone or stops taking bytes
  // (`patience` and `stop_patience` as for write()), and ReadError when the
  // file cannot be read.
  std::uint64_t write_file(std::string_view head, const InputFile& file, std::uint64_t offset, std::uint64_t length,
                           Clock::duration patience = {}, Clock::duration stop_patience = {});

 private:
  struct State;
  friend bool wait_for_input(bool, Connection* const*, std::size_t, bool*, Clock::time_point) noexcept;
  explicit Connection(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// Waits until a connection waits on the listener (only when `listen`), one
// of the `count` connections has input (or was closed), a stop is
// requested, or `deadline` passes. Sets readable[i] for each connection with
// input and answers whether a new connection waits. Never throws.
bool wait_for_input(bool listen, Connection* const* connections, std::size_t count, bool* readable,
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

// Keeps `count` worker processes, each running `serve` on the listener and
// exiting with what it returns. A worker that dies (a signal, an exit code
// other than 0) is replaced, after a pause that grows while workers keep
// dying young, so that a worker that cannot start does not make the parent
// spin. A worker that exits with 0 (the listener is gone) ends the pool. On
// a stop request every worker gets SIGTERM and finishes its request; the
// parent waits for all of them. Returns 0, or throws Error when no worker
// can be started at all (or, on Windows, where IIS keeps the processes).
// `watch`, when given, hears of every start and end and looks at the
// workers when it asks to.
int run_workers(unsigned count, int (*serve)(), PoolWatch* watch = nullptr);

}  // namespace host
