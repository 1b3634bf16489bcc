// File names on Windows: the system folds them (GetFullPathNameA), and names
// go to the Win32 "A" functions as the caller's bytes.

#include "host/win32.h"

#include <algorithm>
#include <string>

#include "host/host.h"
#include "host/names.h"

namespace host {

namespace {

// GetFullPathNameA for a name without NUL bytes; empty when it fails (a name
// too long for the "A" functions).
std::string system_full_name(const std::string& name) {
  DWORD size = MAX_PATH;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string buffer(size, '\0');
    DWORD n = ::GetFullPathNameA(name.c_str(), size, buffer.data(), nullptr);
    if (n == 0) return {};
    if (n < size) {
      buffer.resize(n);
      return buffer;
    }
    size = n;  // too small: n is the size needed, the NUL included
  }
  return {};
}

}  // namespace

detail::DiskName detail::resolve(const Drives&, std::string_view name) {
  DiskName d;
  d.full = full_name(name);
  if (detail::unusable_name(name, d.full)) d.error = ERROR_INVALID_NAME;
  return d;
}

std::string full_name(std::string_view name) {
  std::string copy(name);
  // GetFullPathNameA would stop at a NUL; the message names the whole name.
  // Each NUL stands in as a control byte the name does not hold, which the
  // system folds like any other byte, and comes back afterwards.
  char stand_in = '\0';
  if (copy.find('\0') != std::string::npos) {
    for (char c = 1; c < 0x20; ++c) {
      if (copy.find(c) == std::string::npos) {
        stand_in = c;
        break;
      }
    }
    if (stand_in == '\0') {  // every control byte is taken: fold it ourselves
      return names::kind_of(name) == names::Kind::unc ? names::full_unc_name(name) : names::full_drive_name(name);
    }
    std::replace(copy.begin(), copy.end(), '\0', stand_in);
  }
  std::string full = copy.empty() ? std::string() : system_full_name(copy);
  if (full.empty()) {
    // The empty name, or one too long for the system to fold: folded as a
    // drive name would be, or left as it is.
    switch (names::kind_of(name)) {
      case names::Kind::drive: return names::full_drive_name(name);
      case names::Kind::unc: return names::full_unc_name(name);
      case names::Kind::host: return std::string(name);
    }
  }
  if (stand_in != '\0') std::replace(full.begin(), full.end(), stand_in, '\0');
  return full;
}

// Drive names are the system's own here: the drives' root plays no part.
std::optional<std::string> detail::place_of(const Drives&, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string full = full_name(name);
  if (names::is_invalid(full)) return std::nullopt;
  return full;
}

bool detail::file_exists_on_disk(const Drives& drives, std::string_view name) {
  detail::DiskName d = detail::resolve(drives, name);
  if (d.error != 0) return false;
  // The attributes alone: the file's dates play no part.
  DWORD attributes = ::GetFileAttributesA(d.full.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace host
