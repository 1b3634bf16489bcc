// Lists of items separated by one character, as settings and header
// values hold them: "a;b", "chunked, gzip", "10.0.0.1, 10.0.0.2".
#pragma once

#include <string_view>

namespace base {

// Takes the next item off the front of `list`: the text up to `separator`
// (or to the end), which goes with it.
constexpr std::string_view next_item(std::string_view& list, char separator) noexcept {
  const std::size_t at = list.find(separator);
  const std::string_view item = list.substr(0, at);
  list.remove_prefix(at == std::string_view::npos ? list.size() : at + 1);
  return item;
}

// `text` without the spaces and tabs around it.
constexpr std::string_view trim_blanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace base
