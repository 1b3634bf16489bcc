// Whether a name lies inside directories, the same on every host: names are
// compared by where they lie, component by component; each host says where
// a name lies and how its components compare.

#include <vector>

#include "host/host.h"
#include "host/names.h"
#include "host/system.h"

namespace host {

namespace {

// Whether `inner` lies below `outer`: all of outer's components, then at
// least one more. Whole components only, so /srv/memos2 is not below
// /srv/memos.
bool below(const std::vector<std::string_view>& inner, const std::vector<std::string_view>& outer) {
  if (inner.size() <= outer.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (!detail::same_component(inner[i], outer[i])) return false;
  }
  return true;
}

}  // namespace

bool lies_inside(const Drives& drives, std::string_view name, std::span<const std::string> directories) {
  const std::optional<std::string> place = detail::place_of(drives, name);
  if (!place) return false;
  const std::vector<std::string_view> parts = names::components(*place);
  for (const std::string& directory : directories) {
    const std::optional<std::string> outer = detail::place_of(drives, directory);
    if (outer && below(parts, names::components(*outer))) return true;
  }
  return false;
}

}  // namespace host
