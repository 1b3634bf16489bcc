// What each host tells the memo directory checks and the confinement about
// names: where a name lies, how two components compare, and the system's
// text for a denied access. Inside host/ only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::detail {

// Where `name` lies on this host, as an absolute name: on POSIX the path
// on disk (a drive name under $ZORVAN_DRIVES), on Windows the absolute form
// the system opens. Nothing for a name that lies nowhere: one holding a NUL
// byte, or a "." or ".." in its absolute form, or a UNC name on POSIX.
std::optional<std::string> place_of(std::string_view name);

// The items of a list of directories separated by ";", empty ones left out.
std::vector<std::string_view> directory_items(std::string_view list);

// Whether two components of such places name the same entry: exactly on
// POSIX, without regard to ASCII case on Windows.
bool same_component(std::string_view a, std::string_view b) noexcept;

// The system's text for a denied access (EACCES; ERROR_ACCESS_DENIED), cut
// as in every message.
std::string access_denied_text();

// Whether a test has switched the program's own name checks off (the seam
// in faults.h); always false outside test builds.
bool own_checks_skipped() noexcept;

}  // namespace host::detail
