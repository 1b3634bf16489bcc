// Reading the FastCGI mode's settings from the process environment.

#include "fcgi/settings.h"

#include <optional>
#include <string_view>

#include "host/host.h"

namespace fcgi {

namespace {

// Seconds as "75", "0.5" or "2.125": digits, and up to three after a full
// stop. Nothing when the text is anything else.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
  std::uint64_t ms = 0;
  std::size_t i = 0;
  std::size_t digits = 0;
  // Stops with nothing as soon as the whole seconds pass 86400, so the multiplication by 1000
  // below cannot overflow.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    ms = ms * 10 + static_cast<unsigned>(text[i] - '0');
    if (ms > 86'400) return std::nullopt;
  }
  // Whole seconds become milliseconds: "2.125" gives 2000 here.
  ms *= 1000;
  if (i < text.size() && text[i] == '.') {
    ++i;
    // Fraction digits weigh 100, 10 and 1; after three, scale is 0 and the loop stops, leaving a
    // fourth digit unread so that the check below rejects it. "2.125" gives 2000 + 100 + 20 + 5 =
    // 2125.
    std::uint64_t scale = 100;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && scale > 0; ++i, ++digits, scale /= 10) {
      ms += scale * static_cast<unsigned>(text[i] - '0');
    }
  }
  // `digits` counts both parts, so "." alone is rejected; "0" and "0.000" give 0 and are rejected;
  // "86400.5" passes the loop but exceeds the bound.
  if (i != text.size() || digits == 0 || ms == 0 || ms > 86'400'000) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// Bytes as "67108864", "65536K", "64M" or "1G": digits and an optional
// suffix counting in 1024s. Nothing outside 1 MiB to 1 TiB, or for any other
// text.
std::optional<std::uint64_t> parse_bytes(std::string_view text) {
  std::uint64_t scale = 1;
  if (!text.empty()) {
    // Only uppercase suffixes count: in "64m" the 'm' reaches the digit check and fails.
    switch (text.back()) {
      case 'K': scale = 1u << 10; break;
      case 'M': scale = 1u << 20; break;
      case 'G': scale = 1u << 30; break;
      default: break;
    }
    if (scale != 1) text.remove_suffix(1);
  }
  constexpr std::uint64_t kLeast = std::uint64_t{1} << 20;
  constexpr std::uint64_t kMost = std::uint64_t{1} << 40;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checked before the next step can overflow: n stays at most kMost / scale, so n * scale is at
    // most 1 TiB; "1025G" fails here, "1G" passes.
    if (n > kMost / scale) return std::nullopt;
  }
  // A bare suffix such as "M" leaves empty text and is rejected, and "512K" (half a MiB) is below
  // the least.
  if (text.empty() || n * scale < kLeast) return std::nullopt;
  return n * scale;
}

}  // namespace

Settings read_settings() {
  Settings s;
  // The servers that may connect over TCP.
  s.allowed_peers = std::string(host::environment("FCGI_WEB_SERVER_ADDRS"));
  // Each name maps to the field it sets; an unset or empty variable leaves the default that
  // Settings holds.
  const struct {
    const char* name;
    std::chrono::milliseconds* value;
  } durations[] = {{"ZORVAN_IDLE_TIMEOUT", &s.idle_timeout},
                   {"ZORVAN_REQUEST_TIMEOUT", &s.request_timeout},
                   {"ZORVAN_WRITE_TIMEOUT", &s.write_timeout},
                   {"ZORVAN_SLOW_REQUEST", &s.slow_request}};
  for (const auto& d : durations) {
    std::string_view text = host::environment(d.name);
    if (text.empty()) continue;
    std::optional<std::chrono::milliseconds> value = parse_seconds(text);
    if (!value) {
      throw host::Error(std::string(d.name) + " is not a number of seconds from 0.001 to 86400: " + std::string(text));
    }
    *d.value = *value;
  }
  std::string_view budget = host::environment("ZORVAN_BODY_BUDGET");
  if (!budget.empty()) {
    std::optional<std::uint64_t> value = parse_bytes(budget);
    if (!value) throw host::Error("ZORVAN_BODY_BUDGET is not a number of bytes from 1M to 1024G: " + std::string(budget));
    s.body_budget = *value;
  }
  std::string_view workers = host::environment("ZORVAN_WORKERS");
  if (!workers.empty()) {
    unsigned n = 0;
    // At most three characters keep n from overflowing; once a non-digit is seen, ok stays false
    // and n stops growing. "007" is accepted as 7.
    bool ok = workers.size() <= 3;
    for (char c : workers) {
      ok = ok && c >= '0' && c <= '9';
      if (ok) n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (!ok || n < 1 || n > 256) {
      throw host::Error("ZORVAN_WORKERS is not a whole number from 1 to 256: " + std::string(workers));
    }
    s.workers = n;
  }
  const struct {
    const char* name;
    std::string* value;
  } paths[] = {{"ZORVAN_STATUS_PATH", &s.status_path}, {"ZORVAN_PING_PATH", &s.ping_path}};
  for (const auto& p : paths) {
    std::string_view text = host::environment(p.name);
    // A non-empty value must begin with "/"; an empty or unset variable assigns an empty path,
    // replacing whatever default the field held.
    if (!text.empty() && text[0] != '/') throw host::Error(std::string(p.name) + " does not begin with /: " + std::string(text));
    p.value->assign(text);
  }
  return s;
}

}  // namespace fcgi
