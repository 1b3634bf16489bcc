// System errors on Windows: GetLastError(), and the system's texts from
// FormatMessageA as every message ends.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cerrno>
#include <string>

#include "base/file_message.h"
#include "host/system.h"

namespace host {

detail::Code detail::last_error() noexcept { return static_cast<Code>(::GetLastError()); }

// The system's text for an error, without the trailing blanks, control bytes
// and full stops, so that every message ends the same way on every host.
// English where the system has it, so that the texts do not change with the
// language of the server's account.
std::string detail::system_text(Code code) {
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD id = static_cast<DWORD>(code);
  char buffer[1024];
  DWORD n = ::FormatMessageA(flags, nullptr, id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, sizeof buffer,
                             nullptr);
  if (n == 0) n = ::FormatMessageA(flags, nullptr, id, 0, buffer, sizeof buffer, nullptr);
  std::string text = n == 0 ? "System error " + std::to_string(id) : std::string(buffer, n);
  return base::trimmed_reason(std::move(text));
}

bool detail::means_not_found(Code code) noexcept {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}
bool detail::means_exists(Code code) noexcept { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }
detail::Code detail::access_denied_code() noexcept { return ERROR_ACCESS_DENIED; }

// Tests name their faults as errno values, the same on every host; a fault
// here is the Win32 error the system would give for it.
void detail::set_fault_error(int error) noexcept {
  DWORD code = ERROR_GEN_FAILURE;
  switch (error) {
    case ENOENT: code = ERROR_FILE_NOT_FOUND; break;
    case EACCES: code = ERROR_ACCESS_DENIED; break;
    case EPERM: code = ERROR_ACCESS_DENIED; break;
    case ENOSPC: code = ERROR_DISK_FULL; break;
    case EIO: code = ERROR_WRITE_FAULT; break;
    case EEXIST: code = ERROR_FILE_EXISTS; break;
    case EBUSY: code = ERROR_SHARING_VIOLATION; break;
    case EWOULDBLOCK: code = ERROR_SHARING_VIOLATION; break;
    case EINVAL: code = ERROR_INVALID_NAME; break;
    case EISDIR: code = ERROR_ACCESS_DENIED; break;
    case EROFS: code = ERROR_WRITE_PROTECT; break;
    case EMFILE: code = ERROR_TOO_MANY_OPEN_FILES; break;
    case ELOOP: code = ERROR_CANT_RESOLVE_FILENAME; break;
  }
  ::SetLastError(code);
}

}  // namespace host
