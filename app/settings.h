// The program's settings: every variable the operator sets (ZORVAN_*, and
// FCGI_WEB_SERVER_ADDRS), read once, here, at start-up, from the process
// environment only (never from a request), and handed down to the layers
// that use them. Nothing below main() reads one of them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/request.h"
#include "fcgi/settings.h"

namespace app {

// How the program was started: once per request (CGI), or on a listener
// (the FastCGI mode).
enum class Mode { cgi, fastcgi };

// Which runs use a setting: every run, or the FastCGI mode's alone.
enum class Used { always, fastcgi };

struct Settings {
  // ZORVAN_DRIVES: on POSIX, the directory that holds one directory per
  // drive letter (C:\Memos is <it>/c/Memos), an absolute path; empty: /mnt.
  std::string drives;
  // ZORVAN_MEMO_DIRS: the directories memos may lie in, separated by ";";
  // empty: any directory.
  std::string memo_dirs;
  // ZORVAN_TRUSTED_ORIGINS: the origins whose pages may send a browser's
  // request from another site; empty: none.
  cgi::TrustedOrigins trusted_origins;
  // The FastCGI mode's: FCGI_WEB_SERVER_ADDRS, ZORVAN_IDLE_TIMEOUT,
  // ZORVAN_REQUEST_TIMEOUT, ZORVAN_WRITE_TIMEOUT, ZORVAN_BODY_BUDGET,
  // ZORVAN_MAX_CONNECTIONS, ZORVAN_MIN_SEND_RATE, ZORVAN_WORKERS,
  // ZORVAN_SLOW_REQUEST, ZORVAN_STATUS_PATH, ZORVAN_PING_PATH.
  fcgi::Settings fastcgi;

  // A value that could not be read: the runs its setting matters to, and
  // the start-up failure's message.
  struct BadValue {
    Used used;
    std::string message;
    std::string_view name;  // the variable
  };
  std::vector<BadValue> bad_values;
};

// Whether ZORVAN_DRIVES names a directory the drives lie below (POSIX),
// which must then be an absolute path.
extern const bool kDrivesHaveARoot;

// Reads every setting from `env`. An unset or empty variable keeps its
// default. A bad value keeps the default too and is noted in bad_values:
// it fails only a run of a mode that uses the setting
// (require_good_values()). Throws only std::bad_alloc.
Settings read_settings(const cgi::Environment& env);

// The variables read_settings() reads, in the order it reads them.
std::span<const std::string_view> setting_names() noexcept;

// Throws base::Error with the message of the first bad value of a setting
// that `mode` uses; a start-up failure.
void require_good_values(const Settings& settings, Mode mode);

}  // namespace app
