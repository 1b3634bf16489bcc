// The configuration check. It reads the settings with the same reader as a
// run, finds names on the same drives, and looks at the directories a
// run would use, in the order a run meets them; it opens no memo and
// confines nothing.

#include "app/check.h"

#include <cstdint>
#include <optional>
#include <string>

#include "app/settings.h"
#include "base/error.h"
#include "balancete/balancete.h"
#include "cgi/application.h"
#include "cgi/failure_log.h"
#include "fcgi/connection_table.h"
#include "host/serving.h"
#include "host/host.h"
#include "memo/allowed_directories.h"

namespace app {

namespace {

class Lines {
 public:
  // A check that passed.
  void ok(std::string_view what, std::string_view value) { line(what, value, "ok"); }
  // A check that failed: the run would not start, or not serve as
  // configured.
  void failed(std::string_view what, std::string_view value, std::string_view why) {
    line(what, value, why);
    ++problems_;
  }
  // Something a run goes on without, said for the operator to decide.
  void noted(std::string_view what, std::string_view value, std::string_view note) { line(what, value, note); }

  CheckResult result() {
    CheckResult r;
    r.exit_code = problems_ == 0 ? 0 : 1;
    r.out = std::move(out_);
    if (problems_ == 0) {
      r.out += "the configuration is ok\n";
    } else {
      r.out += "the configuration has " + std::to_string(problems_) + (problems_ == 1 ? " problem\n" : " problems\n");
    }
    return r;
  }

 private:
  void line(std::string_view what, std::string_view value, std::string_view verdict) {
    out_.append(what).append(": ").append(value).append(": ").append(verdict).append("\n");
  }
  std::string out_;
  int problems_ = 0;
};

// A bad value's message names its variable first and often its text last
// ("ZORVAN_WORKERS is not a whole number from 1 to 256: 0"); the line
// shows both already, so only the reason is kept.
std::string_view reason_of(std::string_view message, std::string_view name, std::string_view value) {
  if (message.starts_with(name)) message.remove_prefix(name.size());
  if (message.starts_with(":")) message.remove_prefix(1);
  if (message.starts_with(" ")) message.remove_prefix(1);
  const std::string tail = ": " + std::string(value);
  if (message.ends_with(tail)) message.remove_suffix(tail.size());
  return message;
}

}  // namespace

CheckedSystem this_system() noexcept { return {&host::landlock_version, &host::raise_open_files_limit}; }

CheckResult check_configuration(const cgi::Environment& env, const CheckedSystem& system) {
  Lines lines;
  const Settings settings = read_settings(env);
  for (std::string_view name : setting_names()) {
    const std::string_view value = env.get(name);
    if (value.empty()) continue;
    std::optional<std::string> bad;
    for (const Settings::BadValue& b : settings.bad_values) {
      if (b.name == name) bad = b.message;
    }
    if (bad) {
      lines.failed(name, value, reason_of(*bad, name, value));
    } else {
      lines.ok(name, value);
    }
  }

  // The FastCGI mode's connection limit, against the open-files limit a
  // run would raise itself to.
  const std::uint64_t open_files = system.open_files_limit();
  const std::string files = open_files == UINT64_MAX ? "" : " (open-files limit " + std::to_string(open_files) + ")";
  try {
    const fcgi::ConnectionLimit limit = fcgi::fit_connections(settings.fastcgi, open_files);
    const std::string value = std::to_string(limit.connections) + files;
    if (limit.lowered) {
      lines.noted("connections per process", value,
                  "lowered from " + std::to_string(settings.fastcgi.max_connections) +
                      " to what the open-files limit leaves room for");
    } else {
      lines.ok("connections per process", value);
    }
  } catch (const base::Error& e) {
    lines.failed("connections per process", std::to_string(settings.fastcgi.max_connections) + files, e.message());
  }

  // Drive C: holds the balance sheets and, in most set-ups, the memos: on
  // POSIX it is $ZORVAN_DRIVES/c.
  const host::Drives drives(settings.drives);
  if (std::optional<std::string> why = host::directory_unusable(drives, "C:\\", false)) {
    lines.failed("drive C", "C:\\", *why);
  } else {
    lines.ok("drive C", "C:\\");
  }

  const memo::AllowedDirectories allowed(settings.memo_dirs);
  for (const std::string& directory : allowed.directories()) {
    if (std::optional<std::string> why = host::directory_unusable(drives, directory, true)) {
      lines.failed("memo directory", directory, *why);
    } else if (host::TrustedDirectory trusted = host::trusted_directory(drives, directory); trusted.place.empty()) {
      // A run leaves it out: requests naming it are refused.
      lines.failed("memo directory", directory, "not reached through a trusted path: " + trusted.why);
    } else {
      lines.ok("memo directory", directory);
    }
  }

  // Balance sheets are not the operator's to configure: a missing tree is
  // answered "not found", and the run goes on.
  if (std::optional<std::string> why = host::directory_unusable(drives, balancete::kRoot, false)) {
    lines.noted("balance sheets", balancete::kRoot, *why + " (every balance sheet is answered as not found)");
  } else {
    lines.ok("balance sheets", balancete::kRoot);
  }

  const int landlock = system.landlock_version();
  const std::string version = landlock > 0 ? "version " + std::to_string(landlock) : "none";
  if (landlock < 0) {
    lines.noted("Landlock", "not on this host", "the directories' ACLs decide");
  } else if (!allowed.listed()) {
    lines.noted("Landlock", version, "not used: ZORVAN_MEMO_DIRS is unset");
  } else if (landlock == 0) {
    lines.failed("Landlock", version,
                 "this kernel offers none: the memo directories would be held by the program's own check alone");
  } else {
    lines.ok("Landlock", version);
  }
  return lines.result();
}

int run_configuration_check() noexcept {
  try {
    CheckResult result = check_configuration(cgi::ProcessEnvironment({setting_names()}), this_system());
    host::write_output(result.out);
    return result.exit_code;
  } catch (const std::exception& e) {
    cgi::report_start_up_failure(e);
    return 1;
  }
}

}  // namespace app
