// The settings: read from an environment once, each value or its default,
// and a bad value kept for the start-up of the runs that use it.

#include <chrono>
#include <optional>
#include <string>

#include "app/settings.h"
#include "cgi_fakes.h"
#include "test_support.h"

using namespace std::chrono_literals;
using test::FakeEnvironment;
using test::visible;

namespace {

// The message require_good_values() throws for `mode`, or nothing.
std::optional<std::string> failure_of(const app::Settings& settings, app::Mode mode) {
  // Turns the throw into a value so EXPECT_EQ can compare the exact message, or std::nullopt for a
  // clean start-up; only base::Error is caught, so any other exception escapes and fails the test
  // by itself.
  try {
    app::require_good_values(settings, mode);
  } catch (const base::Error& e) {
    return e.message();
  }
  return std::nullopt;
}

}  // namespace

// An empty value must count as unset: the same defaults and no start-up failure come from an
// environment with no variables and from one with every variable present but empty.
TEST(Settings, unset_or_empty_keeps_every_default) {
  for (const FakeEnvironment& env : {FakeEnvironment{}, FakeEnvironment{{"ZORVAN_DRIVES", ""},
                                                                         {"ZORVAN_MEMO_DIRS", ""},
                                                                         {"FCGI_WEB_SERVER_ADDRS", ""},
                                                                         {"ZORVAN_IDLE_TIMEOUT", ""},
                                                                         {"ZORVAN_REQUEST_TIMEOUT", ""},
                                                                         {"ZORVAN_WRITE_TIMEOUT", ""},
                                                                         {"ZORVAN_WORKERS", ""},
                                                                         {"ZORVAN_BODY_BUDGET", ""},
                                                                         {"ZORVAN_MAX_CONNECTIONS", ""},
                                                                         {"ZORVAN_MIN_SEND_RATE", ""},
                                                                         {"ZORVAN_SLOW_REQUEST", ""},
                                                                         {"ZORVAN_STATUS_PATH", ""},
                                                                         {"ZORVAN_PING_PATH", ""}}}) {
    const app::Settings s = app::read_settings(env);
    EXPECT_EQ(s.drives, "");
    EXPECT_EQ(s.memo_dirs, "");
    EXPECT_EQ(s.fastcgi.allowed_peers, "");
    EXPECT_EQ(s.fastcgi.idle_timeout, 75s);
    EXPECT_EQ(s.fastcgi.request_timeout, 90s);
    EXPECT_EQ(s.fastcgi.write_timeout, 30s);
    // Unset gives 0 here, yet a written "0" is a bad value in the test further down, so 0 stays
    // reserved for "not given".
    EXPECT_EQ(s.fastcgi.workers, 0u);
    // 64u << 20 is 67108864 bytes and 32u << 10 below is 32768, the defaults written with the same
    // K/M shifts the setting's suffixes use.
    EXPECT_EQ(s.fastcgi.body_budget, 64u << 20);
    EXPECT_EQ(s.fastcgi.max_connections, 1024u);
    // The flag tells the default 1024 apart from a 1024 that was written, so both are checked
    // together.
    EXPECT_FALSE(s.fastcgi.max_connections_set);
    EXPECT_EQ(s.fastcgi.min_send_rate, 32u << 10);
    EXPECT_EQ(s.fastcgi.slow_request, 0s);
    EXPECT_EQ(s.fastcgi.status_path, "");
    EXPECT_EQ(s.fastcgi.ping_path, "");
    EXPECT_EQ(failure_of(s, app::Mode::cgi), std::nullopt);
    EXPECT_EQ(failure_of(s, app::Mode::fastcgi), std::nullopt);
  }
}

// Durations are decimal seconds kept to the millisecond: "0.5" gives 500ms, "2.125" gives 2125ms,
// "0.001" gives 1ms, and 86400 is accepted exactly as the top of the range.
TEST(Settings, values_are_read_as_written) {
  const app::Settings s = app::read_settings(FakeEnvironment{{"ZORVAN_DRIVES", "/srv/drives"},
                                                             {"ZORVAN_MEMO_DIRS", "C:\\Memos;D:\\x"},
                                                             {"FCGI_WEB_SERVER_ADDRS", "127.0.0.1, ::1"},
                                                             {"ZORVAN_IDLE_TIMEOUT", "0.5"},
                                                             {"ZORVAN_REQUEST_TIMEOUT", "86400"},
                                                             {"ZORVAN_WRITE_TIMEOUT", "2.125"},
                                                             {"ZORVAN_WORKERS", "256"},
                                                             {"ZORVAN_MAX_CONNECTIONS", "1048576"},
                                                             {"ZORVAN_SLOW_REQUEST", "0.001"},
                                                             {"ZORVAN_STATUS_PATH", "/status"},
                                                             {"ZORVAN_PING_PATH", "/"}});
  EXPECT_EQ(s.drives, "/srv/drives");
  EXPECT_EQ(s.memo_dirs, "C:\\Memos;D:\\x");
  EXPECT_EQ(s.fastcgi.allowed_peers, "127.0.0.1, ::1");
  EXPECT_EQ(s.fastcgi.idle_timeout, 500ms);
  EXPECT_EQ(s.fastcgi.request_timeout, 86400s);
  EXPECT_EQ(s.fastcgi.write_timeout, 2125ms);
  EXPECT_EQ(s.fastcgi.workers, 256u);
  // 1048576 is 1u << 20, the largest count allowed; 1048577 is rejected in the next test.
  EXPECT_EQ(s.fastcgi.max_connections, 1u << 20);
  EXPECT_TRUE(s.fastcgi.max_connections_set);
  EXPECT_EQ(s.fastcgi.slow_request, 1ms);
  EXPECT_EQ(s.fastcgi.status_path, "/status");
  EXPECT_EQ(s.fastcgi.ping_path, "/");
  // Every value above lies in its range, so nothing is kept to fail a start-up.
  EXPECT_TRUE(s.bad_values.empty());
  // K, M and G scale by 1024: "1024K" is 1024 × 1024 = 1048576, the same as the bare number and
  // the 1M minimum; "1024G" is 2^40, which needs std::uint64_t because it does not fit in 32 bits.
  const std::pair<const char*, std::uint64_t> budgets[] = {
      {"1048576", 1u << 20}, {"1024K", 1u << 20}, {"64M", 64u << 20}, {"1024G", std::uint64_t{1} << 40}};
  for (const auto& [text, want] : budgets) {
    EXPECT_EQ(app::read_settings(FakeEnvironment{{"ZORVAN_BODY_BUDGET", text}}).fastcgi.body_budget, want) << text;
  }
  // The rate may be 0 and tops out at 1G; "1G" and "1073741824" must give the same 1u << 30.
  const std::pair<const char*, std::uint64_t> rates[] = {
      {"0", 0}, {"100", 100}, {"32K", 32u << 10}, {"2M", 2u << 20}, {"1G", 1u << 30}, {"1073741824", 1u << 30}};
  for (const auto& [text, want] : rates) {
    EXPECT_EQ(app::read_settings(FakeEnvironment{{"ZORVAN_MIN_SEND_RATE", text}}).fastcgi.min_send_rate, want) << text;
  }
  // 1 is the lowest connection count accepted, against the "0" rejected below.
  EXPECT_EQ(app::read_settings(FakeEnvironment{{"ZORVAN_MAX_CONNECTIONS", "1"}}).fastcgi.max_connections, 1u);
}

// A bad value of a setting of the FastCGI mode fails that mode's start-up
// with a message naming the variable and the text, and keeps its default;
// a CGI run, which does not use it, is not failed by it.
TEST(Settings, a_bad_value_fails_the_start_up_of_the_runs_that_use_it) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Durations fail out of range at both ends and in any form other than plain decimal digits: a
  // sign, an exponent, a lone point, a leading space, too many digits; "0.0001" is refused, not
  // rounded, and "0" fails the slow-request setting even though its unset default is 0s.
  const Case durations[] = {
      {"ZORVAN_IDLE_TIMEOUT", "0"},          {"ZORVAN_IDLE_TIMEOUT", "abc"},
      {"ZORVAN_REQUEST_TIMEOUT", "86401"},   {"ZORVAN_REQUEST_TIMEOUT", "86400.001"},
      {"ZORVAN_WRITE_TIMEOUT", "-1"},        {"ZORVAN_WRITE_TIMEOUT", "1e3"},
      {"ZORVAN_IDLE_TIMEOUT", "0.0001"},     {"ZORVAN_IDLE_TIMEOUT", "."},
      {"ZORVAN_IDLE_TIMEOUT", " 5"},         {"ZORVAN_IDLE_TIMEOUT", "99999999999999999999"},
      {"ZORVAN_SLOW_REQUEST", "0"},
  };
  // "0001" is refused although its value, 1, is in range: leading zeros make the text bad.
  const Case workers[] = {{"ZORVAN_WORKERS", "0"},    {"ZORVAN_WORKERS", "257"}, {"ZORVAN_WORKERS", "0001"},
                          {"ZORVAN_WORKERS", "2x"},   {"ZORVAN_WORKERS", "-1"}};
  // No size suffix is taken for a connection count, so "1K" fails while "1024" would pass.
  const Case connections[] = {{"ZORVAN_MAX_CONNECTIONS", "0"},
                              {"ZORVAN_MAX_CONNECTIONS", "1048577"},
                              {"ZORVAN_MAX_CONNECTIONS", "01024"},
                              {"ZORVAN_MAX_CONNECTIONS", "1K"},
                              {"ZORVAN_MAX_CONNECTIONS", "99999999999999999999"}};
  // "1025M" passes 1G by one mebibyte; "32KB" fails because only a single-letter suffix is read.
  const Case rates[] = {{"ZORVAN_MIN_SEND_RATE", "1025M"}, {"ZORVAN_MIN_SEND_RATE", "1073741825"},
                        {"ZORVAN_MIN_SEND_RATE", "32KB"},  {"ZORVAN_MIN_SEND_RATE", "-1"},
                        {"ZORVAN_MIN_SEND_RATE", "K"}};
  // A path must begin with /, and a leading space counts as its first character.
  const Case paths[] = {{"ZORVAN_STATUS_PATH", "status"}, {"ZORVAN_PING_PATH", " /ping"}};
  // 1048575 is one byte below the 1M minimum; the last case overflows before K is even applied.
  const Case budgets[] = {{"ZORVAN_BODY_BUDGET", "1048575"}, {"ZORVAN_BODY_BUDGET", "1025G"},
                          {"ZORVAN_BODY_BUDGET", "64MB"},    {"ZORVAN_BODY_BUDGET", "M"},
                          {"ZORVAN_BODY_BUDGET", "-64M"},    {"ZORVAN_BODY_BUDGET", "99999999999999999999K"}};
  // Sets one variable alone, then demands the exact FastCGI message, no CGI failure, and every
  // FastCGI field left at its default, with workers checked against 0 and the paths against empty.
  const auto expect_bad = [](const Case& c, const std::string& want) {
    const app::Settings s = app::read_settings(FakeEnvironment{{c.name, c.text}});
    const app::Settings defaults;
    EXPECT_EQ(failure_of(s, app::Mode::fastcgi), want) << c.name << "=" << visible(c.text);
    EXPECT_EQ(failure_of(s, app::Mode::cgi), std::nullopt) << c.name << "=" << visible(c.text);
    EXPECT_TRUE(s.fastcgi.idle_timeout == defaults.fastcgi.idle_timeout &&
                s.fastcgi.request_timeout == defaults.fastcgi.request_timeout &&
                s.fastcgi.write_timeout == defaults.fastcgi.write_timeout && s.fastcgi.workers == 0 &&
                s.fastcgi.slow_request == defaults.fastcgi.slow_request &&
                s.fastcgi.body_budget == defaults.fastcgi.body_budget &&
                s.fastcgi.max_connections == defaults.fastcgi.max_connections && !s.fastcgi.max_connections_set &&
                s.fastcgi.min_send_rate == defaults.fastcgi.min_send_rate && s.fastcgi.status_path.empty() &&
                s.fastcgi.ping_path.empty())
        << c.name << "=" << visible(c.text) << ": a bad value set something";
  };
  // Each message is the variable's name, the range in words, then the raw text unchanged after a
  // colon.
  for (const Case& c : durations) {
    expect_bad(c, std::string(c.name) + " is not a number of seconds from 0.001 to 86400: " + c.text);
  }
  for (const Case& c : workers) expect_bad(c, std::string(c.name) + " is not a whole number from 1 to 256: " + c.text);
  for (const Case& c : connections) {
    expect_bad(c, std::string(c.name) + " is not a whole number from 1 to 1048576: " + c.text);
  }
  for (const Case& c : rates) expect_bad(c, std::string(c.name) + " is not a number of bytes from 0 to 1G: " + c.text);
  for (const Case& c : paths) expect_bad(c, std::string(c.name) + " does not begin with /: " + c.text);
  for (const Case& c : budgets) {
    expect_bad(c, std::string(c.name) + " is not a number of bytes from 1M to 1024G: " + c.text);
  }
}

// The drives' root is where every memo is found: a relative one would
// depend on the directory the server starts the program in. It fails
// every run (where drives lie below it: Windows keeps it for nothing).
TEST(Settings, a_drives_root_that_is_not_absolute_fails_every_run) {
  // None of these begins with /, including a drive-letter path and " /mnt" with its leading space.
  for (const char* text : {"srv/zorvan", "./drives", "~/drives", "C:\\Drives", " /mnt"}) {
    const app::Settings s = app::read_settings(FakeEnvironment{{"ZORVAN_DRIVES", text}});
    std::optional<std::string> want;
    // Where kDrivesHaveARoot is false no failure is expected and the text is kept as written;
    // where it is true both modes fail and drives is left empty.
    if (app::kDrivesHaveARoot) {
      want = std::string("ZORVAN_DRIVES is not an absolute path (one that begins with /): ") + text;
    }
    EXPECT_EQ(failure_of(s, app::Mode::cgi), want) << text;
    EXPECT_EQ(failure_of(s, app::Mode::fastcgi), want) << text;
    EXPECT_EQ(s.drives, want ? "" : text) << text;
  }
}

TEST(Settings, the_first_bad_value_is_the_one_reported) {
  // Two bad values are set, so only one message can be expected from require_good_values.
  const app::Settings s =
      app::read_settings(FakeEnvironment{{"ZORVAN_WORKERS", "x"}, {"ZORVAN_IDLE_TIMEOUT", "y"}, {"ZORVAN_DRIVES", "/d"}});
  // ZORVAN_WORKERS is listed first in the environment, yet the idle timeout's message is expected,
  // so "first" follows the order the values are checked in, not the order of the entries.
  EXPECT_EQ(failure_of(s, app::Mode::fastcgi), "ZORVAN_IDLE_TIMEOUT is not a number of seconds from 0.001 to 86400: y");
  // A good value beside bad ones is still read and kept.
  EXPECT_EQ(s.drives, "/d");
}
