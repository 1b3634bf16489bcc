// Cross-origin requests: the trusted origins and the refusal rule.

#include "cgi/cross_origin.h"

#include <algorithm>

#include "base/error.h"
#include "base/item_list.h"

namespace cgi {

namespace {

bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The length of the scheme that begins `text` (a letter, then letters,
// digits, "+", "-" and "."), when "://" follows it; 0 otherwise.
std::size_t scheme_length(std::string_view text) noexcept {
  if (text.empty() || !is_letter(text[0])) return 0;
  std::size_t i = 1;
  while (i < text.size() && (is_letter(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.')) {
    ++i;
  }
  return text.substr(i, 3) == "://" ? i : 0;
}

// Whether a host ends in a port that is not a number, or in a colon with
// no port after it (an IPv6 address in brackets keeps its colons inside
// them).
bool bad_port(std::string_view host) noexcept {
  std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::size_t bracket = host.rfind(']');
  if (bracket != std::string_view::npos && bracket > colon) return false;
  return colon + 1 == host.size() ||
         !std::all_of(host.begin() + static_cast<std::ptrdiff_t>(colon) + 1, host.end(), is_digit);
}

}  // namespace

std::string_view host_of_origin(std::string_view origin) noexcept {
  std::size_t scheme = scheme_length(origin);
  if (scheme == 0) return {};
  std::string_view authority = origin.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (bad_port(authority)) return {};
  return authority;
}

TrustedOrigins TrustedOrigins::parse(std::string_view list) {
  TrustedOrigins trusted;
  while (!list.empty()) {
    const std::string_view item = base::trim_blanks(base::next_item(list, ';'));
    if (item.empty()) continue;
    std::size_t scheme = scheme_length(item);
    std::string_view rest = scheme == 0 ? std::string_view() : item.substr(scheme + 3);
    // Exactly what a browser sends: no user, path, query or fragment, so
    // that a comparison byte for byte can ever match.
    if (rest.empty() || rest.front() == ':' || rest.find_first_of("/?#@ \t") != std::string_view::npos ||
        bad_port(rest)) {
      throw base::Error("ZORVAN_TRUSTED_ORIGINS: \"" + std::string(item) +
                        "\" is not an origin (scheme://host or scheme://host:port)");
    }
    trusted.origins_.emplace_back(item);
  }
  return trusted;
}

bool TrustedOrigins::contains(std::string_view origin) const noexcept {
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

bool refused_as_cross_origin(std::string_view method, const BrowserHeaders& headers,
                             const TrustedOrigins& trusted) noexcept {
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return false;
  if (!headers.sec_fetch_site.empty()) {
    if (headers.sec_fetch_site == "same-origin" || headers.sec_fetch_site == "none") return false;
  } else {
    if (headers.origin.empty()) return false;
    std::string_view host = host_of_origin(headers.origin);
    if (!host.empty() && host == headers.host) return false;
  }
  return !trusted.contains(headers.origin);
}

}  // namespace cgi
