// Confinement on Windows: there is none for a process to put itself under,
// so the program's own checks are what hold it.

#include "host/host.h"
#include "host/system.h"

namespace host {

// The rights on a directory are its ACLs, which the account's own rights
// decide; there are no owner and mode bits to walk.
TrustedDirectory trusted_directory(const Drives& drives, std::string_view directory) {
  TrustedDirectory result;
  if (std::optional<std::string> place = detail::place_of(drives, directory)) {
    result.place = std::move(*place);
  } else {
    result.why = "it lies nowhere on this host";
  }
  return result;
}

Confined confine(const Drives&, const Confinement&) {
  Confined confined;
  confined.held = Confined::Held::not_here;
  return confined;
}

}  // namespace host
