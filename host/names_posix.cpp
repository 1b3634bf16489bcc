// File names on POSIX: Windows drive names map to directories under the
// drives' root (host::Drives, /mnt by default): C:\Memos is /mnt/c/Memos.
// Other names are the host's own, resolved against the current directory.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/ascii.h"
#include "host/host.h"
#include "host/names.h"
#include "host/posix.h"

namespace host {

std::string detail::current_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
}

namespace {

// The path on disk of a name in its absolute form: a drive name under the
// drives' root (drive letter in lower case), a host name as it is.
std::string disk_path(const Drives& drives, std::string_view full) {
  if (names::kind_of(full) != names::Kind::drive) return std::string(full);
  std::string_view root = drives.root();
  std::string path;
  path.reserve(root.size() + full.size() + 1);
  path += root;
  path += '/';
  path += base::ascii::lower(full[0]);
  for (char c : full.substr(2)) path += (c == '\\') ? '/' : c;
  return path;
}

}  // namespace

detail::DiskName detail::resolve(const Drives& drives, std::string_view name) {
  DiskName d;
  d.full = full_name(name);
  if (detail::unusable_name(name, d.full)) {
    d.error = EINVAL;
    return d;
  }
  if (names::kind_of(name) == names::Kind::unc) {
    d.error = ENOENT;  // no network shares on this host
    return d;
  }
  d.path = disk_path(drives, d.full);
  return d;
}

std::string full_name(std::string_view name) {
  switch (names::kind_of(name)) {
    case names::Kind::drive:
      return names::full_drive_name(name);
    case names::Kind::unc:
      return names::full_unc_name(name);
    case names::Kind::host:
      break;
  }
  if (!name.empty() && names::is_separator(name.front())) return names::full_host_name(name, "/");
  return names::full_host_name(name, detail::current_directory());
}

std::optional<std::string> detail::place_of(const Drives& drives, std::string_view name) {
  if (name.find('\0') != std::string_view::npos || names::kind_of(name) == names::Kind::unc) return std::nullopt;
  const std::string full = full_name(name);
  if (names::is_invalid(full)) return std::nullopt;
  std::string path = disk_path(drives, full);
  // A drive root given as a relative name lies below the current directory.
  if (path.empty() || path.front() != '/') path = names::full_host_name(path, detail::current_directory());
  return path;
}

bool detail::file_exists_on_disk(const Drives& drives, std::string_view name) {
  DiskName d = resolve(drives, name);
  if (d.error != 0) return false;
  struct stat st {};
  return ::stat(d.path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace host
