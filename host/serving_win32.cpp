// Serving on Windows: IIS's named pipe, the one connection a process takes
// from it at a time, and the stop request (a console control event, or the
// shutdown event IIS names). IIS keeps the processes itself: there is no
// worker pool (workers_win32.cpp).

#include "host/win32.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "host/names.h"
#include "host/serving.h"
#include "host/system.h"

namespace host {

using detail::kMaxTransfer;
using detail::standard_handle;
using detail::system_text;
using detail::usable;

// IIS starts a FastCGI application with the server end of a named pipe as
// standard input, not yet connected, and no standard output; the program
// connects each client in turn (ConnectNamedPipe) and disconnects it after
// the answer. A CGI run's standard input is an anonymous pipe, which is the
// server end of a named pipe too, but connected, and it has a standard
// output: so a server end without a standard output beside it, or one that
// is still listening, is the FastCGI listener. The standard output decides
// first: IIS may connect before the program looks, and a client that is
// connected and writing can make the pipe's state read differently (under
// Wine a peek then fails).
bool input_is_listener() noexcept {
  HANDLE in = standard_handle(STD_INPUT_HANDLE);
  if (!usable(in) || ::GetFileType(in) != FILE_TYPE_PIPE) return false;
  DWORD flags = 0;
  if (!::GetNamedPipeInfo(in, &flags, nullptr, nullptr, nullptr) || (flags & PIPE_SERVER_END) == 0) return false;
  if (!usable(standard_handle(STD_OUTPUT_HANDLE))) return true;
  DWORD available = 0;
  return !::PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr) && ::GetLastError() == ERROR_PIPE_LISTENING;
}

// IIS hands a FastCGI application a named pipe, which input_is_listener()
// recognises; a socket on standard input is not how Windows servers start
// programs.
bool input_is_socket() noexcept { return false; }

namespace {

// Set when a stop is requested: by a console control event, or by the
// event IIS names in _FCGI_SHUTDOWN_EVENT_ before it ends the process.
HANDLE stop_event = nullptr;
HANDLE server_stop_event = nullptr;

BOOL WINAPI on_console_stop(DWORD) noexcept {
  if (stop_event != nullptr) ::SetEvent(stop_event);
  return TRUE;
}

// Waits for overlapped I/O on `h` that is under way to finish; false when
// it failed (GetLastError says why).
bool finish_io(HANDLE h, OVERLAPPED& ov, DWORD& transferred) noexcept {
  return ::GetOverlappedResult(h, &ov, &transferred, TRUE) != 0;
}

struct Event {
  HANDLE h = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ~Event() {
    if (h != nullptr) ::CloseHandle(h);
  }
};

}  // namespace

void start_serving() {
  stop_event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (stop_event == nullptr || !::SetConsoleCtrlHandler(on_console_stop, TRUE)) {
    throw base::Error("Cannot handle the stop request: " + system_text(detail::last_error()));
  }
  // IIS passes its shutdown event as an inherited handle, in decimal.
  std::string_view named = environment("_FCGI_SHUTDOWN_EVENT_");
  if (!named.empty()) {
    unsigned long long value = std::strtoull(std::string(named).c_str(), nullptr, 10);
    if (value != 0) server_stop_event = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
  }
}

std::uint64_t raise_open_files_limit() noexcept { return UINT64_MAX; }

bool stop_requested() noexcept {
  if (stop_event != nullptr && ::WaitForSingleObject(stop_event, 0) == WAIT_OBJECT_0) return true;
  return server_stop_event != nullptr && ::WaitForSingleObject(server_stop_event, 0) == WAIT_OBJECT_0;
}

// The pipe's one instance: connected to a client by ConnectNamedPipe
// (overlapped, so that the wait for a client is one more event the serving
// loop waits on), taken by accept_waiting(), and disconnected when that
// connection ends. Or, for a listener of one, the connection it hands over.
struct Listener::State {
  Event connect;
  OVERLAPPED ov{};
  bool pending = false;    // a ConnectNamedPipe is under way
  bool connected = false;  // a client is connected, not yet taken
  bool gone = false;       // the pipe fails: there is nothing to serve
  bool stop_told = false;  // a wait was ended by the stop request
  bool of_one = false;
  std::optional<Connection> one;  // a listener of one's, until it is handed over

  // Whether a connection waits to be taken, or the listener is gone.
  bool has_news() noexcept { return of_one || connect_client() || gone; }

  // Starts waiting for a client unless one is connected or awaited;
  // answers whether one is connected now.
  bool connect_client() noexcept {
    HANDLE pipe = standard_handle(STD_INPUT_HANDLE);
    while (!connected && !gone) {
      DWORD error = ERROR_SUCCESS;
      if (!pending) {
        ov = {};
        ov.hEvent = connect.h;
        ::ResetEvent(connect.h);
        if (!::ConnectNamedPipe(pipe, &ov)) error = ::GetLastError();
        if (error == ERROR_IO_PENDING) {
          pending = true;
          return false;
        }
      } else {
        if (::WaitForSingleObject(connect.h, 0) != WAIT_OBJECT_0) return false;
        DWORD ignored = 0;
        pending = false;
        if (!::GetOverlappedResult(pipe, &ov, &ignored, FALSE)) error = ::GetLastError();
      }
      if (error == ERROR_SUCCESS || error == ERROR_PIPE_CONNECTED) {
        connected = true;
      } else if (error == ERROR_NO_DATA) {
        ::DisconnectNamedPipe(pipe);  // a client came and went before it was taken: wait for the next
      } else {
        gone = true;
      }
    }
    return connected;
  }
};

struct Connection::State {
  // The listener itself, connected to one client, for reading and writing;
  // for a connection made within the process, the ends of two pipes of its
  // own, one to read and one to write, closed with it.
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE out = INVALID_HANDLE_VALUE;
  bool own_pipes = false;
  Event io;
  // A read under way into `buffer`, and what it brought that is not yet
  // taken: [taken, have).
  OVERLAPPED ov{};
  bool reading = false;
  bool broken = false;
  char buffer[1 << 16];
  DWORD have = 0;
  DWORD taken = 0;

  // Starts a read unless one is under way or bytes wait; notes what one
  // that finished at once brought.
  void start_read() noexcept {
    if (reading || broken || taken < have) return;
    ov = {};
    ov.hEvent = io.h;
    ::ResetEvent(io.h);
    taken = have = 0;
    DWORD n = 0;
    if (::ReadFile(pipe, buffer, sizeof buffer, &n, &ov)) {
      finish_read(n, true);
    } else if (::GetLastError() == ERROR_IO_PENDING) {
      reading = true;
    } else {
      finish_read(n, ::GetLastError() == ERROR_MORE_DATA);
    }
  }
  // A read that finished: `n` bytes, or a broken pipe. A message-mode pipe
  // hands over a long message in pieces (ERROR_MORE_DATA).
  void finish_read(DWORD n, bool ok) noexcept {
    reading = false;
    have = ok ? n : 0;
    broken = !ok || n == 0;
  }
  // Whether a read under way has finished, and with what.
  void poll_read() noexcept {
    if (!reading || ::WaitForSingleObject(io.h, 0) != WAIT_OBJECT_0) return;
    DWORD n = 0;
    bool ok = ::GetOverlappedResult(pipe, &ov, &n, FALSE) != 0;
    finish_read(n, ok || ::GetLastError() == ERROR_MORE_DATA);
  }

  // Lets the client read the whole answer, then frees the pipe for the
  // next. Pipes of its own are closed: what they hold stays for the other
  // side to read.
  ~State() {
    if (reading) {
      ::CancelIoEx(pipe, &ov);
      DWORD ignored = 0;
      finish_io(pipe, ov, ignored);
    }
    if (own_pipes) {
      if (usable(pipe)) ::CloseHandle(pipe);
      if (usable(out)) ::CloseHandle(out);
    } else if (usable(pipe)) {
      ::FlushFileBuffers(pipe);
      ::DisconnectNamedPipe(pipe);
    }
  }
};

Connection::Connection(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Listener::Listener() : state_(std::make_unique<State>()) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

// IIS's pipe has one instance per process: a process serves one connection
// at a time, and IIS starts more processes (maxInstances) for more at once.
bool Listener::one_at_a_time() const noexcept { return true; }

bool Listener::gone() const noexcept { return state_->gone; }

// The peer list is for TCP peers; a named pipe's clients are local.
std::optional<Connection> Listener::accept_waiting(std::string_view) {
  if (state_->of_one) {
    state_->gone = !state_->one;
    return std::exchange(state_->one, std::nullopt);
  }
  if (!state_->connect_client()) return std::nullopt;
  auto state = std::make_unique<Connection::State>();
  if (state->io.h == nullptr) return std::nullopt;
  state_->connected = false;
  state->pipe = state->out = standard_handle(STD_INPUT_HANDLE);
  return Connection(std::move(state));
}

namespace {

// What each pipe of a connection made within the process buffers: more
// than any test sends, since one thread writes to both ends in turn.
constexpr DWORD kPairBuffer = 4 << 20;

// A handle closed with the object unless it is released.
struct Owned {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Owned() {
    if (usable(h)) ::CloseHandle(h);
  }
  HANDLE release() noexcept { return std::exchange(h, INVALID_HANDLE_VALUE); }
};

// The server end of a new pipe that carries bytes one way (`access`:
// PIPE_ACCESS_INBOUND or PIPE_ACCESS_OUTBOUND), and its client end.
void make_pipe(const std::string& name, DWORD access, Owned& server, Owned& client) {
  server.h = ::CreateNamedPipeA(name.c_str(), access | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, kPairBuffer, kPairBuffer, 0, nullptr);
  if (!usable(server.h)) throw base::Error("Cannot make a connection: " + system_text(detail::last_error()));
  const DWORD client_access = access == PIPE_ACCESS_INBOUND ? GENERIC_WRITE : GENERIC_READ;
  client.h = ::CreateFileA(name.c_str(), client_access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (!usable(client.h)) throw base::Error("Cannot make a connection: " + system_text(detail::last_error()));
}

}  // namespace

ConnectionPair connection_pair() {
  unsigned char random[8];
  if (!detail::random_bytes(random, sizeof random)) {
    throw base::Error("Cannot make a connection: " + system_text(detail::last_error()));
  }
  std::string name = "\\\\.\\pipe\\zorvan-" + std::to_string(::GetCurrentProcessId()) + "-";
  names::append_hex(name, random, sizeof random);
  Owned to_program, from_peer, from_program, to_peer;  // the program reads the first, writes the third
  make_pipe(name + "-in", PIPE_ACCESS_INBOUND, to_program, from_peer);
  make_pipe(name + "-out", PIPE_ACCESS_OUTBOUND, from_program, to_peer);
  auto program = std::make_unique<Connection::State>();
  auto peer = std::make_unique<Connection::State>();
  if (program->io.h == nullptr || peer->io.h == nullptr) {
    throw base::Error("Cannot make a connection: " + system_text(detail::last_error()));
  }
  program->own_pipes = peer->own_pipes = true;
  program->pipe = to_program.release();
  program->out = from_program.release();
  peer->pipe = to_peer.release();
  peer->out = from_peer.release();
  ConnectionPair pair{Listener(), Connection(std::move(peer))};
  pair.listener.state_->of_one = true;
  pair.listener.state_->one.emplace(Connection(std::move(program)));
  return pair;
}

void Connection::end_writing() noexcept {
  State& s = *state_;
  if (!s.own_pipes || !usable(s.out)) return;
  ::CloseHandle(s.out);
  s.out = INVALID_HANDLE_VALUE;
}

std::optional<std::size_t> Connection::read_arrived(std::span<char> buffer) noexcept {
  State& s = *state_;
  s.poll_read();
  s.start_read();
  if (s.taken < s.have) {
    std::size_t n = std::min<std::size_t>(buffer.size(), s.have - s.taken);
    std::memcpy(buffer.data(), s.buffer + s.taken, n);
    s.taken += static_cast<DWORD>(n);
    return n;
  }
  if (s.broken) return 0;
  return std::nullopt;
}

// A write waits until the client has taken the bytes: with one connection
// per process there is no other peer to serve meanwhile, and IIS ends a
// process whose request takes longer than its own limits (activityTimeout,
// requestTimeout).
std::size_t Connection::write_some(std::string_view bytes) {
  State& s = *state_;
  std::size_t done = 0;
  Event written;
  while (done < bytes.size()) {
    OVERLAPPED ov{};
    ov.hEvent = written.h;
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, kMaxTransfer));
    BOOL ok = ::WriteFile(s.out, bytes.data() + done, want, &n, &ov);
    if (!ok && ::GetLastError() == ERROR_IO_PENDING) ok = finish_io(s.out, ov, n);
    if (!ok || n == 0) throw base::WriteError();
    done += n;
  }
  return done;
}

// Windows has no call that moves file bytes into a pipe (TransmitFile takes
// sockets only), so a range is read and written a piece at a time.
std::optional<std::uint64_t> Connection::send_file_some(const InputFile& file, std::uint64_t offset,
                                                        std::uint64_t length) {
  std::string_view piece = file.read(offset);
  if (piece.size() > length) piece = piece.substr(0, static_cast<std::size_t>(length));
  if (piece.empty()) return 0;
  return write_some(piece);
}

bool wait_for_events(Listener& listener, bool listen, std::span<Waiting> connections,
                     Clock::time_point deadline) noexcept {
  Listener::State& l = *listener.state_;
  // A stop ends a wait once: one that came after the caller last looked at
  // stop_requested() ends this one at once, so that the caller looks again.
  // From then on the stop events stay set, and the loop waits for the last
  // request and answer of its connection as at any other time.
  const bool stopped = stop_requested();
  if (stopped && !l.stop_told) {
    l.stop_told = true;
    for (Waiting& w : connections) w.readable = w.writable = false;
    return false;
  }
  HANDLE waits[4];
  DWORD count = 0;
  bool ready = false;
  // A client connected, or a pipe that fails: accept_waiting() says which.
  if (listen && l.has_news()) return true;
  if (listen && l.pending) waits[count++] = l.connect.h;
  for (Waiting& w : connections) {
    Connection::State& s = *w.connection->state_;
    w.readable = w.writable = false;
    // Writes wait inside write_some(): a connection that wants to write can.
    if (w.write) w.writable = ready = true;
    if (w.read) {
      s.poll_read();
      s.start_read();
      if (s.taken < s.have || s.broken) {
        w.readable = ready = true;
      } else if (s.reading && count < 2) {
        waits[count++] = s.io.h;
      }
    }
  }
  if (ready) return false;
  if (!stopped) {
    if (stop_event != nullptr) waits[count++] = stop_event;
    if (server_stop_event != nullptr) waits[count++] = server_stop_event;
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  DWORD timeout = left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 86400000));
  if (count == 0) {
    ::Sleep(timeout);
    return false;
  }
  ::WaitForMultipleObjects(count, waits, FALSE, timeout);
  for (Waiting& w : connections) {
    Connection::State& s = *w.connection->state_;
    if (!w.read) continue;
    s.poll_read();
    w.readable = s.taken < s.have || s.broken;
  }
  return listen && l.has_news();
}

}  // namespace host
