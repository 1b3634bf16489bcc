// ASCII letters without regard to case, as the program compares them
// everywhere: request methods, action paths, field and variable names, and
// file names on Windows. Only A-Z and a-z fold; every other byte, UTF-8 and
// code-page bytes included, stands for itself.
#pragma once

#include <cstddef>
#include <string_view>

namespace base::ascii {

constexpr char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `a` and `b` hold the same bytes but for the case of ASCII letters.
constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether `text` begins with `prefix`, ASCII case ignored.
constexpr bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace base::ascii
