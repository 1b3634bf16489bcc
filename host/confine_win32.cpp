// Confinement on Windows: there is none for a process to put itself under,
// so the program's own checks are what hold it.

#include "host/host.h"

namespace host {

Confined confine(const Drives&, const Confinement&) {
  Confined confined;
  confined.held = Confined::Held::not_here;
  return confined;
}

int landlock_version() noexcept { return -1; }

}  // namespace host
