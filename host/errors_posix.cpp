// System errors on POSIX: errno, and strerror() as every message ends.

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file_message.h"
#include "host/system.h"

namespace host {

detail::Code detail::last_error() noexcept { return errno; }

// strerror() without the trailing blanks, control bytes and full stops, so
// that every message ends the same way on every host.
std::string detail::system_text(Code code) { return base::trimmed_reason(std::strerror(code)); }

bool detail::means_not_found(Code code) noexcept { return code == ENOENT; }
bool detail::means_exists(Code code) noexcept { return code == EEXIST; }
detail::Code detail::access_denied_code() noexcept { return EACCES; }

// Tests name their faults as errno values: here they are what they say.
void detail::set_fault_error(int error) noexcept { errno = error; }

}  // namespace host
