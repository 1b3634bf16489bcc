// Directories a setting names, on Windows: the rights on a directory are
// its ACLs, which the account's own rights decide at the first use; the
// checks see where a directory lies and that it is there.

#include "host/win32.h"

#include <optional>
#include <string>

#include "host/host.h"

namespace host {

// There are no owner and mode bits to walk.
TrustedDirectory trusted_directory(const Drives& drives, std::string_view directory) {
  TrustedDirectory result;
  if (std::optional<std::string> place = detail::place_of(drives, directory)) {
    result.place = std::move(*place);
  } else {
    result.why = "it lies nowhere on this host";
  }
  return result;
}

// Whether the account may write there is the ACLs' to say, at the first
// save; the check sees that the directory is there.
std::optional<std::string> directory_unusable(const Drives& drives, std::string_view name, bool) {
  std::optional<std::string> place = detail::place_of(drives, name);
  if (!place) return std::string(name) + ": " + detail::system_text(ERROR_PATH_NOT_FOUND);
  DWORD attributes = ::GetFileAttributesA(place->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return *place + ": " + detail::system_text(detail::last_error());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return *place + ": " + detail::system_text(ERROR_DIRECTORY);
  return std::nullopt;
}

}  // namespace host
