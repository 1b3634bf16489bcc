// The memo directories the operator allows (ZORVAN_MEMO_DIRS), the same on
// every host: the list is split here and compared component by component;
// each host says where a name lies and how its components compare.

#include <vector>

#include "host/file_message.h"
#include "host/host.h"
#include "host/names.h"
#include "host/system.h"

namespace host {

namespace {

std::vector<std::string_view> components_of(std::string_view place) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < place.size()) {
    while (i < place.size() && names::is_separator(place[i])) ++i;
    std::size_t start = i;
    while (i < place.size() && !names::is_separator(place[i])) ++i;
    if (i > start) parts.push_back(place.substr(start, i - start));
  }
  return parts;
}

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

std::vector<std::string_view> detail::directory_items(std::string_view list) {
  std::vector<std::string_view> items;
  while (!list.empty()) {
    std::size_t semicolon = list.find(';');
    std::string_view item = list.substr(0, semicolon);
    list.remove_prefix(semicolon == std::string_view::npos ? list.size() : semicolon + 1);
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

bool lies_inside(std::string_view name, std::string_view directories) {
  const std::optional<std::string> place = detail::place_of(name);
  if (!place) return false;
  const std::vector<std::string_view> parts = components_of(*place);
  for (std::string_view item : detail::directory_items(directories)) {
    const std::optional<std::string> directory = detail::place_of(item);
    if (directory && below(parts, components_of(*directory))) return true;
  }
  return false;
}

std::string_view allowed_memo_directories() noexcept { return environment("ZORVAN_MEMO_DIRS"); }

void check_memo_directory(std::string_view name, MemoUse use) {
  if (detail::own_checks_skipped()) return;
  const std::string_view allowed = allowed_memo_directories();
  if (allowed.empty() || lies_inside(name, allowed)) return;
  const std::string message = file_message(use == MemoUse::load ? "open" : "create", full_name(name),
                                           detail::system_text(detail::access_denied_code()));
  if (use == MemoUse::load) throw OpenError(message);
  throw CreateError(message);
}

}  // namespace host
