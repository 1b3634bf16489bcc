// The configuration check (ZorvanWebServerMemo --check): every setting read
// as a run reads it, and what each one names looked at, one line per check,
// so that an operator finds a mistake before a run does.
#pragma once

#include <cstdint>
#include <string>

#include "cgi/request.h"

namespace app {

// What the check asks the system beside the file system: a test puts in
// its own kernel.
struct CheckedSystem {
  // The Landlock version the kernel offers: 0 for none, -1 on a host that
  // has no such thing (Windows).
  int (*landlock_version)() noexcept;
  // The open-files limit a run would have (host::raise_open_files_limit()).
  std::uint64_t (*open_files_limit)() noexcept;
};

// The system's own answers.
CheckedSystem this_system() noexcept;

// The check's lines and its exit code: 0 when a run would start and serve
// as configured, 1 otherwise. Each line is "<what>: <value>: ok" or, in
// place of "ok", why not; the last says how it went. Reads the settings
// from `env`. Throws only std::bad_alloc.
struct CheckResult {
  int exit_code = 0;
  std::string out;
};
CheckResult check_configuration(const cgi::Environment& env, const CheckedSystem& system);

// Writes check_configuration() for the process environment and this system
// on standard output and returns its exit code. Never throws.
int run_configuration_check() noexcept;

}  // namespace app
