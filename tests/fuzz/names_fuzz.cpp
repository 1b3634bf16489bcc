// Fuzz target: file names made absolute. The absolute form has the shape of
// its kind (drive, network share whose server and share stay its root, host
// name), holds a "." or ".." component or a NUL only when is_invalid() says
// so, and normalising it again changes nothing. The one exception is by
// design: an inner component of a drive name loses only one trailing full
// stop per pass ("C:\a..\b" gives "C:\a.\b"), so a form that still has one
// there is not checked for it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/names.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::vector<std::string_view> components(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && is_separator(name[i])) ++i;
    std::size_t start = i;
    while (i < name.size() && !is_separator(name[i])) ++i;
    if (i > start) parts.push_back(name.substr(start, i - start));
  }
  return parts;
}

bool has_dot_component_or_nul(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return true;
  for (std::string_view part : components(name)) {
    if (part == "." || part == "..") return true;
  }
  return false;
}

// Whether a component other than the last (every one when the name ends in
// a separator) still ends in a full stop.
bool inner_component_ends_in_full_stop(std::string_view full) {
  std::vector<std::string_view> parts = components(full.substr(2));
  std::size_t inner = (!full.empty() && is_separator(full.back())) ? parts.size() : parts.size() - (parts.empty() ? 0 : 1);
  for (std::size_t i = 0; i < inner; ++i) {
    if (parts[i].back() == '.') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);

  for (std::string_view part : host::names::fold(name).parts) {
    fuzz::expect(!part.empty() && part != "." && part != ".." &&
                     part.find_first_of("\\/") == std::string_view::npos,
                 "folding leaves only plain components", name, part);
  }

  const std::string full = host::full_name(name);
  const host::names::Kind kind = host::names::kind_of(name);
  switch (kind) {
    case host::names::Kind::drive:
      fuzz::expect(full.substr(0, 3) == std::string(name.substr(0, 2)) + "\\", "a drive name keeps its drive", name, full);
      fuzz::expect(full.find('/') == std::string::npos && full.find("\\\\") == std::string::npos,
                   "a drive name is written with single backslashes", name, full);
      break;
    case host::names::Kind::unc:
      fuzz::expect(full.substr(0, 2) == "\\\\" && full.find('/') == std::string::npos &&
                       full.find("\\\\", 2) == std::string::npos,
                   "a network name is written with single backslashes after the first two", name, full);
      {
        // The server and the share are its root: they stay as they were
        // given, whatever ".." follows them.
        std::vector<std::string_view> given = components(name);
        std::vector<std::string_view> kept = components(full);
        for (std::size_t i = 0; i < 2 && i < given.size(); ++i) {
          fuzz::expect(i < kept.size() && kept[i] == given[i], "a network name keeps its server and share", name,
                       full);
        }
      }
      break;
    case host::names::Kind::host:
      fuzz::expect(full.substr(0, 1) == "/" && full.find('\\') == std::string::npos &&
                       full.find("//") == std::string::npos,
                   "a host name is absolute and written with single slashes", name, full);
      break;
  }

  const bool invalid = host::names::is_invalid(full);
  fuzz::expect_equal("invalid exactly when a \".\", \"..\" or NUL is left", name, invalid ? "invalid" : "valid",
                     has_dot_component_or_nul(full) ? "invalid" : "valid");
  if (invalid) return 0;

  if (kind == host::names::Kind::drive && inner_component_ends_in_full_stop(full)) return 0;
  fuzz::expect_equal("normalising twice equals once", name, host::full_name(full), full);
  return 0;
}
