// The table of settings: each variable, the modes that use it, and how its
// text becomes its value.

#include "app/settings.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace app {

#ifdef _WIN32
const bool kDrivesHaveARoot = false;
#else
const bool kDrivesHaveARoot = true;
#endif

namespace {

// Seconds as "75", "0.5" or "2.125": digits, and up to three after a full
// stop, from 0.001 to 86400. Throws base::Error naming the variable when
// the text is anything else.
std::chrono::milliseconds seconds(const char* name, std::string_view text) {
  const auto bad = [&] {
    return base::Error(std::string(name) + " is not a number of seconds from 0.001 to 86400: " + std::string(text));
  };
  std::uint64_t ms = 0;
  std::size_t i = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    ms = ms * 10 + static_cast<unsigned>(text[i] - '0');
    if (ms > 86'400) throw bad();
  }
  ms *= 1000;
  if (i < text.size() && text[i] == '.') {
    ++i;
    std::uint64_t scale = 100;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && scale > 0; ++i, ++digits, scale /= 10) {
      ms += scale * static_cast<unsigned>(text[i] - '0');
    }
  }
  if (i != text.size() || digits == 0 || ms == 0 || ms > 86'400'000) throw bad();
  return std::chrono::milliseconds(ms);
}

// A whole number from `low` to `high`, written in digits alone, with no
// leading zero.
unsigned whole_number(const char* name, std::string_view text, unsigned low, unsigned high) {
  std::uint64_t n = 0;
  bool ok = text.size() == 1 || text[0] != '0';
  for (char c : text) {
    ok = ok && c >= '0' && c <= '9' && n <= high;
    if (ok) n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || n < low || n > high) {
    throw base::Error(std::string(name) + " is not a whole number from " + std::to_string(low) + " to " +
                      std::to_string(high) + ": " + std::string(text));
  }
  return static_cast<unsigned>(n);
}

// A number of bytes as the settings write it: 1G, 64M, 32K or 512.
std::string bytes_text(std::uint64_t n) {
  for (const auto& [suffix, shift] : {std::pair{'G', 30}, std::pair{'M', 20}, std::pair{'K', 10}}) {
    if (n != 0 && n % (std::uint64_t{1} << shift) == 0) return std::to_string(n >> shift) + suffix;
  }
  return std::to_string(n);
}

// Bytes as "67108864", "65536K", "64M" or "1G": digits and an optional
// suffix counting in 1024s, from `least` to `most`.
std::uint64_t bytes(const char* name, std::string_view text, std::uint64_t least, std::uint64_t most) {
  const auto bad = [&, written = std::string(text)] {
    return base::Error(std::string(name) + " is not a number of bytes from " + bytes_text(least) + " to " +
                       bytes_text(most) + ": " + written);
  };
  std::uint64_t scale = 1;
  switch (text.back()) {
    case 'K': scale = std::uint64_t{1} << 10; break;
    case 'M': scale = std::uint64_t{1} << 20; break;
    case 'G': scale = std::uint64_t{1} << 30; break;
    default: break;
  }
  if (scale != 1) text.remove_suffix(1);
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw bad();
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > most / scale) throw bad();
  }
  if (text.empty() || n * scale < least) throw bad();
  return n * scale;
}

// The drives' root, named from the root of the file system: it begins
// with "/" where drives lie below it (POSIX; Windows keeps it for nothing).
std::string drives_root(const char* name, std::string_view text) {
  if (kDrivesHaveARoot && text[0] != '/') {
    throw base::Error(std::string(name) + " is not an absolute path (one that begins with /): " + std::string(text));
  }
  return std::string(text);
}

// A request path: it begins with "/".
std::string request_path(const char* name, std::string_view text) {
  if (text[0] != '/') throw base::Error(std::string(name) + " does not begin with /: " + std::string(text));
  return std::string(text);
}

// One setting: its variable, the modes that use it, and what its text
// (never empty) sets; `read` throws base::Error for a bad value.
struct Setting {
  const char* name;
  Used used;
  void (*read)(const char* name, std::string_view text, Settings& s);
};

using Text = std::string_view;

// Every setting. A new one is a member of Settings and a row here.
constexpr Setting kSettings[] = {
    {"ZORVAN_DRIVES", Used::always, [](const char* n, Text t, Settings& s) { s.drives = drives_root(n, t); }},
    {"ZORVAN_MEMO_DIRS", Used::always, [](const char*, Text t, Settings& s) { s.memo_dirs = t; }},
    {"ZORVAN_TRUSTED_ORIGINS", Used::always,
     [](const char*, Text t, Settings& s) { s.trusted_origins = cgi::TrustedOrigins::parse(t); }},
    {"FCGI_WEB_SERVER_ADDRS", Used::fastcgi, [](const char*, Text t, Settings& s) { s.fastcgi.allowed_peers = t; }},
    {"ZORVAN_IDLE_TIMEOUT", Used::fastcgi,
     [](const char* n, Text t, Settings& s) { s.fastcgi.idle_timeout = seconds(n, t); }},
    {"ZORVAN_REQUEST_TIMEOUT", Used::fastcgi,
     [](const char* n, Text t, Settings& s) { s.fastcgi.request_timeout = seconds(n, t); }},
    {"ZORVAN_WRITE_TIMEOUT", Used::fastcgi,
     [](const char* n, Text t, Settings& s) { s.fastcgi.write_timeout = seconds(n, t); }},
    {"ZORVAN_BODY_BUDGET", Used::fastcgi,
     [](const char* n, Text t, Settings& s) {
       s.fastcgi.body_budget = bytes(n, t, std::uint64_t{1} << 20, std::uint64_t{1} << 40);
     }},
    {"ZORVAN_MAX_CONNECTIONS", Used::fastcgi,
     [](const char* n, Text t, Settings& s) {
       s.fastcgi.max_connections = whole_number(n, t, 1, 1u << 20);
       s.fastcgi.max_connections_set = true;
     }},
    {"ZORVAN_MIN_SEND_RATE", Used::fastcgi,
     [](const char* n, Text t, Settings& s) { s.fastcgi.min_send_rate = bytes(n, t, 0, std::uint64_t{1} << 30); }},
    {"ZORVAN_WORKERS", Used::fastcgi,
     [](const char* n, Text t, Settings& s) { s.fastcgi.workers = whole_number(n, t, 1, 256); }},
    {"ZORVAN_SLOW_REQUEST", Used::fastcgi,
     [](const char* n, Text t, Settings& s) { s.fastcgi.slow_request = seconds(n, t); }},
    {"ZORVAN_STATUS_PATH", Used::fastcgi,
     [](const char* n, Text t, Settings& s) { s.fastcgi.status_path = request_path(n, t); }},
    {"ZORVAN_PING_PATH", Used::fastcgi,
     [](const char* n, Text t, Settings& s) { s.fastcgi.ping_path = request_path(n, t); }},
};

}  // namespace

Settings read_settings(const cgi::Environment& env) {
  Settings settings;
  for (const Setting& setting : kSettings) {
    const std::string_view text = env.get(setting.name);
    if (text.empty()) continue;
    try {
      setting.read(setting.name, text, settings);
    } catch (const base::Error& e) {
      settings.bad_values.push_back({setting.used, e.message(), setting.name});
    }
  }
  return settings;
}

std::span<const std::string_view> setting_names() noexcept {
  static constexpr auto kNames = [] {
    std::array<std::string_view, std::size(kSettings)> names;
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = kSettings[i].name;
    return names;
  }();
  return kNames;
}

void require_good_values(const Settings& settings, Mode mode) {
  for (const Settings::BadValue& bad : settings.bad_values) {
    if (bad.used == Used::always || mode == Mode::fastcgi) throw base::Error(bad.message);
  }
}

}  // namespace app
