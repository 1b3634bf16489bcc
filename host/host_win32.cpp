// The host layer on Windows: names go to the Win32 "A" functions as the
// caller's bytes, sharing is Windows' own share modes, and the system's texts
// come from FormatMessageA. Standard input and output are raw handles, so no
// CR, LF or byte 0x1A is added, dropped or taken for the end of the input.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// rand_s(): random bytes from the system through the C run time, which
// leaves the program importing nothing beyond KERNEL32 and msvcrt.
#define _CRT_RAND_S
#include <stdlib.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/faults.h"
#include "host/file_message.h"
#include "host/host.h"
#include "host/names.h"
#include "host/place.h"

namespace host {

namespace {

#ifdef ZORVAN_FAULTS
int fault_countdown = 0;
DWORD fault_error = 0;
int fault_calls = 0;
int fault_repeats = 0;

bool injected() noexcept {
  ++fault_calls;
  if (fault_countdown > 0 && --fault_countdown == 0) {
    ::SetLastError(fault_error);
    if (fault_repeats > 0) {
      --fault_repeats;
      fault_countdown = 1;
    }
    return true;
  }
  return false;
}

// Tests name their faults as errno values, the same on every host; a fault
// here is the Win32 error the system would give for it.
DWORD win32_error_of(int error) noexcept {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES: return ERROR_ACCESS_DENIED;
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOSPC: return ERROR_DISK_FULL;
    case EIO: return ERROR_WRITE_FAULT;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
    case EINVAL: return ERROR_INVALID_NAME;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    default: return ERROR_GEN_FAILURE;
  }
}
#define FILE_OP(failed, call) (injected() ? (failed) : (call))
#else
#define FILE_OP(failed, call) (call)
#endif

constexpr std::size_t kReadChunk = 1 << 18;
constexpr DWORD kMaxTransfer = 1u << 30;  // one ReadFile or WriteFile at most

bool usable(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }

void close_quietly(HANDLE& h) noexcept {
  if (usable(h)) ::CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
}

// The system's text for an error, without the trailing blanks, control bytes
// and full stops, so that every message ends the same way on every host.
// English where the system has it, so that the texts do not change with the
// language of the server's account.
std::string system_text(DWORD code) {
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  char buffer[1024];
  DWORD n = ::FormatMessageA(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer,
                             sizeof buffer, nullptr);
  if (n == 0) n = ::FormatMessageA(flags, nullptr, code, 0, buffer, sizeof buffer, nullptr);
  std::string text = n == 0 ? "System error " + std::to_string(code) : std::string(buffer, n);
  return trimmed_reason(std::move(text));
}

[[noreturn]] void throw_open(std::string_view full, DWORD code) {
  throw OpenError(file_message("open", full, system_text(code)),
                  code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND);
}
[[noreturn]] void throw_create(std::string_view full, DWORD code) {
  throw CreateError(file_message("create", full, system_text(code)));
}

// GetFullPathNameA for a name without NUL bytes; empty when it fails (a name
// too long for the "A" functions).
std::string system_full_name(const std::string& name) {
  DWORD size = MAX_PATH;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string buffer(size, '\0');
    DWORD n = ::GetFullPathNameA(name.c_str(), size, buffer.data(), nullptr);
    if (n == 0) return {};
    if (n < size) {
      buffer.resize(n);
      return buffer;
    }
    size = n;  // too small: n is the size needed, the NUL included
  }
  return {};
}

// A name resolved for the system: its absolute form for messages and for
// the system calls, or the error that stands for a name no file can bear.
struct DiskName {
  std::string full;
  DWORD error = 0;
};

DiskName resolve(std::string_view name) {
  DiskName d;
  d.full = full_name(name);
  // A NUL would cut the name short in the system call, and a "." or ".."
  // left in the absolute form would leave the place the name seems to name.
  if (name.find('\0') != std::string_view::npos || (names::is_invalid(d.full) && !detail::own_checks_skipped())) {
    d.error = ERROR_INVALID_NAME;
  }
  return d;
}

HANDLE standard_handle(DWORD which) noexcept { return ::GetStdHandle(which); }

// Whether a handle is a directory, which no stream can be read from or
// written to. A process started with a standard stream closed may find a
// directory in its place: Wine hands its current directory over as standard
// output then (black-box row stdout_closed_exits_1).
// Whether an open handle is a symbolic link (or a junction) itself: a
// reparse point whose tag says it stands for another name. A handle opened
// with FILE_FLAG_OPEN_REPARSE_POINT is the link; others are what it names.
bool is_link(HANDLE h) noexcept {
  FILE_ATTRIBUTE_TAG_INFO info{};
  return ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info) &&
         (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(info.ReparseTag);
}

// Whether two handles are the same file.
bool same_file(HANDLE a, HANDLE b) noexcept {
  BY_HANDLE_FILE_INFORMATION x{};
  BY_HANDLE_FILE_INFORMATION y{};
  return ::GetFileInformationByHandle(a, &x) && ::GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

bool is_directory(HANDLE h) noexcept {
  FILE_STANDARD_INFO info{};
  return ::GetFileType(h) == FILE_TYPE_DISK &&
         ::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) && info.Directory;
}

}  // namespace

#ifdef ZORVAN_FAULTS
namespace faults {
void fail_nth(int n, int error, int times) {
  fault_countdown = n;
  fault_repeats = times > 1 ? times - 1 : 0;
  fault_error = win32_error_of(error);
}
int calls() { return fault_calls; }
void reset() {
  fault_countdown = 0;
  fault_repeats = 0;
  fault_calls = 0;
}
}  // namespace faults
#endif

// ---------------------------------------------------------------- process

void start() {
  // The C run time's text mode would turn LF into CR LF on output, drop CRs
  // and stop at byte 0x1A on input. The program reads and writes the raw
  // handles, but nothing may ever see the streams in text mode. A stream
  // the server did not give the process has no handle; its mode is moot.
  const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd < 3; ++fd) {
    if (usable(standard_handle(streams[fd]))) ::_setmode(fd, _O_BINARY);
  }
  HANDLE out = standard_handle(STD_OUTPUT_HANDLE);
  if (!usable(out) || is_directory(out)) throw Error("Standard output is not open");
  // No reopening of missing streams as on POSIX: a handle the process opens
  // later never becomes a standard stream on Windows.
}

std::size_t read_input(char* buffer, std::size_t size) noexcept {
  HANDLE in = standard_handle(STD_INPUT_HANDLE);
  if (!usable(in) || size == 0) return 0;
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, kMaxTransfer));
  // A pipe whose writer has gone fails with ERROR_BROKEN_PIPE: the end of
  // the input, as any other failure is.
  if (!::ReadFile(in, buffer, want, &n, nullptr)) return 0;
  return n;
}

void write_output(std::string_view bytes) {
  HANDLE out = standard_handle(STD_OUTPUT_HANDLE);
  while (!bytes.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxTransfer));
    if (!usable(out) || !::WriteFile(out, bytes.data(), want, &n, nullptr) || n == 0) throw WriteError();
    bytes.remove_prefix(n);
  }
}

void write_error(std::string_view bytes) noexcept {
  HANDLE err = standard_handle(STD_ERROR_HANDLE);
  while (usable(err) && !bytes.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxTransfer));
    if (!::WriteFile(err, bytes.data(), want, &n, nullptr) || n == 0) return;
    bytes.remove_prefix(n);
  }
}

std::string_view environment(const char* name) noexcept {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// ---------------------------------------------------------------- serving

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
    throw Error("Cannot handle the stop request: " + system_text(::GetLastError()));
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

std::size_t Connection::read(char* buffer, std::size_t size, bool idle) noexcept {
  State& s = *state_;
  if (idle && stop_requested()) return 0;
  OVERLAPPED ov{};
  ov.hEvent = s.io.h;
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, kMaxTransfer));
  BOOL started = ::ReadFile(s.pipe, buffer, want, &n, &ov);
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
    if (!complete(started, s.pipe, ov, n, false) || n == 0) throw WriteError();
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

std::optional<std::size_t> Connection::read_arrived(char*, std::size_t) noexcept { return 0; }

bool wait_for_input(bool, Connection* const*, std::size_t, bool*, Clock::time_point) noexcept { return false; }

// IIS keeps the processes itself (maxInstances).
int run_workers(unsigned, int (*)()) {
  throw Error("ZORVAN_WORKERS is not available on Windows: IIS starts the processes (maxInstances)");
}

// ---------------------------------------------------------------- names

std::string full_name(std::string_view name) {
  std::string copy(name);
  // GetFullPathNameA would stop at a NUL; the message names the whole name.
  // Each NUL stands in as a control byte the name does not hold, which the
  // system folds like any other byte, and comes back afterwards.
  char stand_in = '\0';
  if (copy.find('\0') != std::string::npos) {
    for (char c = 1; c < 0x20; ++c) {
      if (copy.find(c) == std::string::npos) {
        stand_in = c;
        break;
      }
    }
    if (stand_in == '\0') {  // every control byte is taken: fold it ourselves
      return names::kind_of(name) == names::Kind::unc ? names::full_unc_name(name) : names::full_drive_name(name);
    }
    std::replace(copy.begin(), copy.end(), '\0', stand_in);
  }
  std::string full = copy.empty() ? std::string() : system_full_name(copy);
  if (full.empty()) {
    // The empty name, or one too long for the system to fold: folded as a
    // drive name would be, or left as it is.
    switch (names::kind_of(name)) {
      case names::Kind::drive: return names::full_drive_name(name);
      case names::Kind::unc: return names::full_unc_name(name);
      case names::Kind::host: return std::string(name);
    }
  }
  if (stand_in != '\0') std::replace(full.begin(), full.end(), stand_in, '\0');
  return full;
}

bool name_starts_with(std::string_view name, std::string_view prefix) noexcept {
  // Windows file names match without regard to case; ASCII is all the
  // program's own names hold.
  if (name.size() < prefix.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(name[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::optional<std::string> detail::place_of(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string full = full_name(name);
  if (names::is_invalid(full)) return std::nullopt;
  return full;
}

bool detail::same_component(std::string_view a, std::string_view b) noexcept {
  // Windows file names match without regard to case; ASCII is all the
  // comparison folds, as in name_starts_with().
  return a.size() == b.size() && name_starts_with(a, b);
}

std::string detail::access_denied_text() { return system_text(ERROR_ACCESS_DENIED); }

// Windows has no confinement of its own for a process to put itself under;
// the memo directory check is what holds a request to the list there.
void confine(std::string_view) {}

// ---------------------------------------------------------------- reading

struct InputFile::State {
  HANDLE file = INVALID_HANDLE_VALUE;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
  bool whole_in_buffer = false;

  ~State() { close_quietly(file); }
};

InputFile::InputFile(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;
InputFile::~InputFile() = default;

InputFile InputFile::open(std::string_view name, OwnName own_name) {
  DiskName d = resolve(name);
  if (d.error != 0) throw_open(d.full, d.error);
  auto state = std::make_unique<State>();
  // Shared with other readers only: a save holds the target with no sharing
  // at all, so this fails at once while one is in progress, and while this
  // is open no save can take the file. A directory cannot be opened this way
  // (access denied). FILE_FLAG_OPEN_REPARSE_POINT opens a link standing as
  // the file's own name rather than what it names, so that it can be
  // refused; links among the directories above are followed all the same.
  DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN;
  if (own_name == OwnName::never_link) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  state->file = FILE_OP(INVALID_HANDLE_VALUE, ::CreateFileA(d.full.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                            OPEN_EXISTING, flags, nullptr));
  if (!usable(state->file)) throw_open(d.full, ::GetLastError());
  if (own_name == OwnName::never_link) {
    if (is_link(state->file)) throw_open(d.full, ERROR_CANT_RESOLVE_FILENAME);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(state->file, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // Another kind of reparse point (a file a storage driver keeps
      // elsewhere) is read through its driver: opened again without the
      // flag, and kept only if that is still the same file.
      HANDLE data = ::CreateFileA(d.full.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
      if (!usable(data)) throw_open(d.full, ::GetLastError());
      const bool same = same_file(state->file, data);
      close_quietly(state->file);
      state->file = data;
      if (!same) throw_open(d.full, ERROR_CANT_RESOLVE_FILENAME);
    }
  }
  // Devices and pipes have no size to read to.
  if (::GetFileType(state->file) != FILE_TYPE_DISK) throw_open(d.full, ERROR_INVALID_NAME);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(state->file, &info)) throw_open(d.full, ::GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) throw_open(d.full, ERROR_ACCESS_DENIED);
  state->size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return InputFile(std::move(state));
}

std::uint64_t InputFile::size() const noexcept { return state_->size; }

std::string_view InputFile::read() {
  State& s = *state_;
  if (s.offset >= s.size) return {};
  if (s.whole_in_buffer) {
    std::size_t at = static_cast<std::size_t>(s.offset);
    s.offset = s.size;
    return {s.buffer.get() + at, static_cast<std::size_t>(s.size) - at};
  }
  if (!s.buffer) {
    s.capacity = static_cast<std::size_t>(std::min<std::uint64_t>(s.size, kReadChunk));
    s.buffer = std::make_unique_for_overwrite<char[]>(s.capacity);
  }
  DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(s.capacity, s.size - s.offset));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(s.offset);
  at.OffsetHigh = static_cast<DWORD>(s.offset >> 32);
  DWORD n = 0;
  if (!FILE_OP(FALSE, ::ReadFile(s.file, s.buffer.get(), want, &n, &at))) {
    if (::GetLastError() != ERROR_HANDLE_EOF) throw ReadError();
    n = 0;
  }
  if (n == 0) {  // the file became shorter than it was: it ends here
    s.size = s.offset;
    return {};
  }
  if (s.offset == 0 && n == s.size) s.whole_in_buffer = true;
  s.offset += n;
  return {s.buffer.get(), static_cast<std::size_t>(n)};
}

void InputFile::rewind() noexcept { state_->offset = 0; }

void InputFile::seek(std::uint64_t offset) noexcept { state_->offset = std::min(offset, state_->size); }

// ---------------------------------------------------------------- file ranges

namespace {

// A file range copied through the program: Windows has no call that moves
// file bytes into a pipe (TransmitFile takes sockets only, and IIS hands the
// program pipes), so a range is read and written in pieces.
template <class WriteBytes>
std::uint64_t copy_range(InputFile& file, std::uint64_t offset, std::uint64_t length, WriteBytes&& write_bytes) {
  std::uint64_t done = 0;
  file.seek(offset);
  for (std::string_view piece = file.read(); !piece.empty() && done < length; piece = file.read()) {
    piece = piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - done)));
    write_bytes(piece);
    done += piece.size();
  }
  return done;
}

}  // namespace

std::uint64_t write_file_to_output(InputFile& file, std::uint64_t offset, std::uint64_t length) {
  return copy_range(file, offset, length, [](std::string_view bytes) { write_output(bytes); });
}

std::uint64_t Connection::write_file(std::string_view head, InputFile& file, std::uint64_t offset,
                                     std::uint64_t length, Clock::duration patience, Clock::duration stop_patience) {
  write(head, patience, stop_patience);
  return copy_range(file, offset, length,
                    [&](std::string_view bytes) { write(bytes, patience, stop_patience); });
}

// ---------------------------------------------------------------- saving

namespace {

// How long a new file may lie beside its target before a later save of the
// target takes it for one left by a process ended outright (TerminateProcess,
// a crash, a power cut): a save in progress writes its file at once and in
// full, so its last-write time is never that old. In 100 ns units.
constexpr std::uint64_t kStaleAfter = 60ull * 60 * 10'000'000;

// How often a save draws a new name when the one it drew is taken.
constexpr int kNameAttempts = 100;

std::uint64_t ticks(const FILETIME& t) noexcept {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Removes from `directory` (ending in a separator) the new files of earlier
// saves of the same target that are older than kStaleAfter: plain files
// only, never a link or a directory. A failure only leaves such a file for
// the next save.
void remove_stale_temps(const std::string& directory, std::string_view prefix) {
  WIN32_FIND_DATAA found{};
  const std::string pattern = directory + std::string(prefix) + "*";
  HANDLE search = ::FindFirstFileExA(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  FILETIME now_time{};
  ::GetSystemTimeAsFileTime(&now_time);
  const std::uint64_t now = ticks(now_time);
  do {
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    if (!names::is_temp_name(found.cFileName, prefix)) continue;
    const std::uint64_t written = ticks(found.ftLastWriteTime);
    if (written < now && now - written > kStaleAfter) ::DeleteFileA((directory + found.cFileName).c_str());
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
}

// Random bytes from the system for a new file's name, as hexadecimal digits.
// Returns false, with the error set, when the system has none to give.
bool random_name_part(std::string& out) {
  unsigned char bytes[names::kTempRandomBytes];
  for (std::size_t i = 0; i < sizeof bytes; i += sizeof(unsigned int)) {
    unsigned int value = 0;
    ::SetLastError(ERROR_SUCCESS);
    if (FILE_OP(EINVAL, ::rand_s(&value)) != 0) {
      if (::GetLastError() == ERROR_SUCCESS) ::SetLastError(ERROR_GEN_FAILURE);
      return false;
    }
    std::memcpy(bytes + i, &value, std::min(sizeof value, sizeof bytes - i));
  }
  names::append_hex(out, bytes, sizeof bytes);
  return true;
}

}  // namespace

struct FileReplacement::State {
  std::string full;
  std::string temp;
  HANDLE target = INVALID_HANDLE_VALUE;
  HANDLE temp_file = INVALID_HANDLE_VALUE;
  bool committed = false;

  ~State() {
    close_quietly(temp_file);
    if (!committed && !temp.empty()) ::DeleteFileA(temp.c_str());
    close_quietly(target);
  }

  void write_through(const char* data, std::size_t size) {
    while (size > 0) {
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, kMaxTransfer));
      // A short write means a full disk.
      if (!FILE_OP(FALSE, ::WriteFile(temp_file, data, want, &n, nullptr)) || n == 0) throw WriteError();
      data += n;
      size -= n;
    }
  }

};

FileReplacement::FileReplacement(std::string_view name) : state_(std::make_unique<State>()) {
  State& s = *state_;
  DiskName d = resolve(name);
  s.full = std::move(d.full);
  if (d.error != 0) throw_create(s.full, d.error);

  // The target is held with no sharing until the moment it is replaced:
  // this fails while any reader or other save holds it, and keeps both out
  // while the new contents are written. Asking for write access also refuses
  // a read-only file and a directory of that name. A missing target is
  // simply created; a missing directory shows when the new file is. A link
  // standing as the memo's own name is opened as the link and refused: the
  // move would replace the link, but the save must not seem to have written
  // what it points at.
  s.target = FILE_OP(INVALID_HANDLE_VALUE,
                     ::CreateFileA(s.full.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!usable(s.target)) {
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) throw_create(s.full, code);
  } else {
    if (::GetFileType(s.target) != FILE_TYPE_DISK) throw_create(s.full, ERROR_INVALID_NAME);
    if (is_link(s.target)) throw_create(s.full, ERROR_CANT_RESOLVE_FILENAME);
    // Windows refuses to write a read-only file to everyone; Wine lets a
    // process running as root through, so the attribute is checked here.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(s.target, &info)) throw_create(s.full, ::GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) throw_create(s.full, ERROR_ACCESS_DENIED);
  }

  // The new file lives beside the target, so that the move stays on one
  // volume. Its name holds random bytes and it is created exclusively and
  // held with no sharing: no name planted in the directory can stand in its
  // way for long, and nobody else can open it while it is written.
  std::size_t slash = s.full.find_last_of("\\/");
  const std::string directory = s.full.substr(0, slash + 1);
  const std::string prefix = names::temp_name_prefix(std::string_view(s.full).substr(slash + 1));
  remove_stale_temps(directory, prefix);
  for (int attempt = 1;; ++attempt) {
    std::string temp = directory + prefix;
    if (!random_name_part(temp)) throw_create(s.full, ::GetLastError());
    temp += names::kTempSuffix;
    s.temp_file = FILE_OP(INVALID_HANDLE_VALUE, ::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (usable(s.temp_file)) {
      s.temp = std::move(temp);
      break;
    }
    DWORD code = ::GetLastError();
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt >= kNameAttempts) {
      throw_create(s.full, code);
    }
  }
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
  if (!FILE_OP(FALSE, ::FlushFileBuffers(s.temp_file))) throw WriteError();
  // The handle is gone even when closing it reports a failure, so that the
  // new file can be removed.
  const BOOL closed = ::CloseHandle(s.temp_file);
  s.temp_file = INVALID_HANDLE_VALUE;
  if (!FILE_OP(FALSE, closed)) throw WriteError();
  // A move cannot replace a file that has any handle open, our own included:
  // even a hold opened with DELETE access and FILE_SHARE_DELETE makes it fail
  // with access denied (NTFS without POSIX rename semantics, and Wine). So
  // the hold on the target ends here. A reader or a save that takes the
  // target in between makes the move fail, and this save then fails as if
  // it had come second, leaving the target as it was.
  close_quietly(s.target);
  if (!FILE_OP(FALSE, ::MoveFileExA(s.temp.c_str(), s.full.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))) {
    throw_create(s.full, ::GetLastError());
  }
  s.committed = true;
}

// ---------------------------------------------------------------- existence

bool file_exists(std::string_view name) {
  // A wildcard is not a pattern here: no file bears a name holding one.
  if (name.empty() || names::is_separator(name.back()) || name.find_first_of("*?") != std::string_view::npos) {
    return false;
  }
  DiskName d = resolve(name);
  if (d.error != 0) return false;
  // The attributes alone: the file's dates play no part.
  DWORD attributes = ::GetFileAttributesA(d.full.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace host
