// File names independent of the host: components, absolute forms, validity,
// and the names of the new files saves write.

#include "host/names.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "host/sha256.h"

namespace host::names {

namespace {

bool is_ascii_letter(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void join(std::string& out, const Components& c, char separator) {
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    if (i > 0) out += separator;
    out += c.parts[i];
  }
  if (c.trailing_separator && !c.parts.empty()) out += separator;
}

}  // namespace

Kind kind_of(std::string_view name) noexcept {
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return Kind::drive;
  if (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1])) return Kind::unc;
  return Kind::host;
}

std::vector<std::string_view> components(std::string_view name, bool (*separates)(char) noexcept) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && separates(name[i])) ++i;
    const std::size_t start = i;
    while (i < name.size() && !separates(name[i])) ++i;
    if (i > start) parts.push_back(name.substr(start, i - start));
  }
  return parts;
}

Components fold(std::string_view relative_part) {
  Components c;
  c.trailing_separator = !relative_part.empty() && is_separator(relative_part.back());
  for (std::string_view part : components(relative_part)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!c.parts.empty()) c.parts.pop_back();
      continue;
    }
    c.parts.push_back(part);
  }
  return c;
}

std::string full_drive_name(std::string_view name) {
  Components c = fold(name.substr(2));
  // Windows cuts trailing full stops after folding: one from every inner
  // component, all of them and all blanks from the last one. "..." inside a
  // name thus becomes "..", which is_invalid() then refuses.
  const std::size_t inner = c.trailing_separator ? c.parts.size() : c.parts.size() - (c.parts.empty() ? 0 : 1);
  for (std::size_t i = 0; i < inner; ++i) {
    if (c.parts[i].back() == '.') c.parts[i].remove_suffix(1);
  }
  if (inner < c.parts.size()) {
    std::string_view& last = c.parts.back();
    while (!last.empty() && (last.back() == '.' || last.back() == ' ')) last.remove_suffix(1);
    if (last.empty()) {
      c.parts.pop_back();
      c.trailing_separator = true;
    }
  }
  std::string out(name.substr(0, 2));
  out += '\\';
  join(out, c, '\\');
  return out;
}

std::string full_unc_name(std::string_view name) {
  // The server and the share are the root of a network name, as a drive is
  // of a drive name: they are taken as they stand, and a ".." after them
  // never climbs over the share ("\\srv\share\..\x" is "\\srv\share\x").
  // A "." or ".." standing as the server or the share stays in the absolute
  // form, which is_invalid() then refuses.
  std::size_t i = 0;
  std::string out = "\\\\";
  for (int root_part = 0; root_part < 2; ++root_part) {
    while (i < name.size() && is_separator(name[i])) ++i;
    std::size_t start = i;
    while (i < name.size() && !is_separator(name[i])) ++i;
    if (i == start) {  // "\\", "\\srv" or "\\srv\": nothing more to fold
      if (root_part > 0 && is_separator(name.back())) out += '\\';
      return out;
    }
    if (root_part > 0) out += '\\';
    out += name.substr(start, i - start);
  }
  Components rest = fold(name.substr(i));
  if (!rest.parts.empty() || rest.trailing_separator) out += '\\';
  join(out, rest, '\\');
  return out;
}

std::string full_host_name(std::string_view name, std::string_view current_directory) {
  std::string combined;
  if (name.empty() || !is_separator(name.front())) {
    combined.reserve(current_directory.size() + 1 + name.size());
    combined += current_directory;
    combined += '/';
  }
  combined += name;
  std::string out = "/";
  join(out, fold(combined), '/');
  return out;
}

bool is_invalid(std::string_view full_name) noexcept {
  std::size_t i = 0;
  while (i <= full_name.size()) {
    std::size_t start = i;
    while (i < full_name.size() && !is_separator(full_name[i])) {
      if (full_name[i] == '\0') return true;
      ++i;
    }
    std::string_view part = full_name.substr(start, i - start);
    if (part == "." || part == "..") return true;
    ++i;
  }
  return false;
}

std::string temp_name_prefix(std::string_view base) {
  std::string prefix = ".";
  if (base.size() <= kTempWholeName) {
    prefix += base;
  } else {
    prefix += base.substr(0, kTempNameStart);
    prefix += '~';
    const std::array<std::uint8_t, 32> digest = sha256(base);
    append_hex(prefix, digest.data(), digest.size());
  }
  prefix += '.';
  return prefix;
}

void append_hex(std::string& out, const unsigned char* bytes, std::size_t size) {
  static const char* const digits = "0123456789abcdef";
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
}

bool is_temp_name(std::string_view name, std::string_view prefix) noexcept {
  if (name.size() <= prefix.size() + kTempSuffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - kTempSuffix.size()) != kTempSuffix) {
    return false;
  }
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - kTempSuffix.size());
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (middle.size() == 2 * kTempRandomBytes) return std::all_of(middle.begin(), middle.end(), is_hex);
  const std::size_t dash = middle.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == middle.size()) return false;
  const std::string_view process = middle.substr(0, dash);
  const std::string_view attempt = middle.substr(dash + 1);
  return std::all_of(process.begin(), process.end(), is_digit) && std::all_of(attempt.begin(), attempt.end(), is_digit);
}

}  // namespace host::names
