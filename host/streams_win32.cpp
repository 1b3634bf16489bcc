// The standard streams on Windows: raw handles, so no CR, LF or byte 0x1A is
// added, dropped or taken for the end of the input. And the environment,
// walked once, as the C run time holds it.

#include "host/win32.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "host/host.h"

namespace host {

using detail::kMaxTransfer;
using detail::standard_handle;
using detail::usable;

namespace {

// Whether a handle is a directory, which no stream can be read from or
// written to. A process started with a standard stream closed may find a
// directory in its place: Wine hands its current directory over as standard
// output then.
bool is_directory(HANDLE h) noexcept {
  FILE_STANDARD_INFO info{};
  return ::GetFileType(h) == FILE_TYPE_DISK &&
         ::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) && info.Directory;
}

}  // namespace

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
  if (!usable(out) || is_directory(out)) throw base::Error("Standard output is not open");
  // No reopening of missing streams as on POSIX: a handle the process opens
  // later never becomes a standard stream on Windows.
}

std::size_t read_input(std::span<char> buffer) noexcept {
  HANDLE in = standard_handle(STD_INPUT_HANDLE);
  if (!usable(in) || buffer.empty()) return 0;
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), kMaxTransfer));
  // A pipe whose writer has gone fails with ERROR_BROKEN_PIPE: the end of
  // the input, as any other failure is.
  if (!::ReadFile(in, buffer.data(), want, &n, nullptr)) return 0;
  return n;
}

void write_output(std::string_view bytes) {
  HANDLE out = standard_handle(STD_OUTPUT_HANDLE);
  while (!bytes.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxTransfer));
    if (!usable(out) || !::WriteFile(out, bytes.data(), want, &n, nullptr) || n == 0) throw base::WriteError();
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

bool server_gave_up() noexcept {
  // Not looked for on Windows: every save of a CGI run goes on.
  return false;
}

void visit_environment(const std::function<void(std::string_view name, const char* value)>& visit) {
  // The run time's copy, which environment() (getenv) reads too. An entry
  // such as "=C:=C:\\dir" has an empty name: no lookup asks for it.
  for (char** entry = _environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals != nullptr) visit({*entry, static_cast<std::size_t>(equals - *entry)}, equals + 1);
  }
}

bool same_environment_name(std::string_view a, std::string_view b) noexcept {
  return base::ascii::equal_ignoring_case(a, b);
}

}  // namespace host
