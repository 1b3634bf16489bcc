// Serving on Windows: IIS's named pipe, the one connection a process takes
// from it at a time, and the stop request (a console control event, or the
// shutdown event IIS names). IIS keeps the processes itself, so there is no
// worker pool here.

#include "host/win32.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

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

// Waits for overlapped I/O on `h` to finish. While `idle`, a stop request
// cancels it and the answer is false. The pipe may also have been opened
// for synchronous I/O, in which case the call has already finished.
bool finish_io(HANDLE h, OVERLAPPED& ov, DWORD& transferred, bool idle) noexcept {
  HANDLE waits[3] = {ov.hEvent, stop_event, server_stop_event};
  DWORD count = 1;
  if (idle) count = server_stop_event != nullptr ? 3 : 2;
  DWORD which = ::WaitForMultipleObjects(count, waits, FALSE, INFINITE);
  if (which != WAIT_OBJECT_0) {
    ::CancelIoEx(h, &ov);
    ::GetOverlappedResult(h, &ov, &transferred, TRUE);
    return false;
  }
  return ::GetOverlappedResult(h, &ov, &transferred, FALSE) != 0;
}

// An overlapped call's outcome: done (true), failed (false, with
// GetLastError), or stopped while idle (false, ERROR_OPERATION_ABORTED).
bool complete(BOOL started, HANDLE h, OVERLAPPED& ov, DWORD& transferred, bool idle) noexcept {
  if (started) return ::GetOverlappedResult(h, &ov, &transferred, FALSE) != 0;
  if (::GetLastError() != ERROR_IO_PENDING) return false;
  if (finish_io(h, ov, transferred, idle)) return true;
  if (::GetLastError() == ERROR_SUCCESS) ::SetLastError(ERROR_OPERATION_ABORTED);
  return false;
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

bool stop_requested() noexcept {
  if (stop_event != nullptr && ::WaitForSingleObject(stop_event, 0) == WAIT_OBJECT_0) return true;
  return server_stop_event != nullptr && ::WaitForSingleObject(server_stop_event, 0) == WAIT_OBJECT_0;
}

struct Connection::State {
  HANDLE pipe = INVALID_HANDLE_VALUE;  // the listener itself, connected to one client
  Event io;
  // Lets the client read the whole answer, then frees the pipe for the next.
  ~State() {
    if (usable(pipe)) {
      ::FlushFileBuffers(pipe);
      ::DisconnectNamedPipe(pipe);
    }
  }
};

Connection::Connection(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// The peer list is for TCP peers; a named pipe's clients are local.
std::optional<Connection> Connection::accept_next(std::string_view) {
  HANDLE listener = standard_handle(STD_INPUT_HANDLE);
  for (;;) {
    if (stop_requested()) return std::nullopt;
    auto state = std::make_unique<State>();
    if (state->io.h == nullptr) return std::nullopt;
    OVERLAPPED ov{};
    ov.hEvent = state->io.h;
    DWORD ignored = 0;
    BOOL started = ::ConnectNamedPipe(listener, &ov);
    if (started || ::GetLastError() == ERROR_PIPE_CONNECTED || complete(FALSE, listener, ov, ignored, true)) {
      state->pipe = listener;
      return Connection(std::move(state));
    }
    switch (::GetLastError()) {
      case ERROR_NO_DATA:  // a client came and went before it was taken
        ::DisconnectNamedPipe(listener);
        continue;
      default:
        return std::nullopt;  // a stop, or the listener is gone
    }
  }
}

std::size_t Connection::read(std::span<char> buffer, bool idle) noexcept {
  State& s = *state_;
  if (idle && stop_requested()) return 0;
  OVERLAPPED ov{};
  ov.hEvent = s.io.h;
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), kMaxTransfer));
  BOOL started = ::ReadFile(s.pipe, buffer.data(), want, &n, &ov);
  if (complete(started, s.pipe, ov, n, idle)) return n;
  // A message-mode pipe hands over a long message in pieces.
  return ::GetLastError() == ERROR_MORE_DATA ? n : 0;
}

// IIS ends a process whose request takes longer than its own limits
// (activityTimeout, requestTimeout); the pipe waits as long as IIS does.
void Connection::write(std::string_view bytes, Clock::duration, Clock::duration) {
  State& s = *state_;
  while (!bytes.empty()) {
    OVERLAPPED ov{};
    ov.hEvent = s.io.h;
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxTransfer));
    BOOL started = ::WriteFile(s.pipe, bytes.data(), want, &n, &ov);
    if (!complete(started, s.pipe, ov, n, false) || n == 0) throw base::WriteError();
    bytes.remove_prefix(n);
  }
}

// IIS's pipe has one instance per process: a process serves one connection
// at a time (accept_next, read), and IIS starts more processes
// (maxInstances) for more at once. These are not called on this host.
bool serves_many_connections() noexcept { return false; }

std::optional<Connection> Connection::accept_waiting(std::string_view, bool& listener_gone) {
  listener_gone = true;
  return std::nullopt;
}

std::optional<std::size_t> Connection::read_arrived(std::span<char>) noexcept { return 0; }

bool wait_for_input(bool, Connection* const*, std::size_t, bool*, Clock::time_point) noexcept { return false; }

// IIS keeps the processes itself (maxInstances).
int run_workers(unsigned, int (*)(), PoolWatch*) {
  throw base::Error("ZORVAN_WORKERS is not available on Windows: IIS starts the processes (maxInstances)");
}


// Windows has no call that moves file bytes into a pipe (TransmitFile takes
// sockets only), so a range is read and written in pieces.
std::uint64_t Connection::write_file(std::string_view head, const InputFile& file, std::uint64_t offset,
                                     std::uint64_t length, Clock::duration patience, Clock::duration stop_patience) {
  write(head, patience, stop_patience);
  return copy_range(file, offset, length, [&](std::string_view bytes) { write(bytes, patience, stop_patience); });
}

}  // namespace host
