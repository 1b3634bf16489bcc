// The FastCGI mode's settings: which peers it serves, how long it waits for
// them, how much of their bodies it holds, and how many processes serve.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fcgi {

// Each is read from the process environment (never from PARAMS) at
// start-up (app/settings.cpp); docs/fastcgi.md says why each default is what
// it is.
struct Settings {
  // FCGI_WEB_SERVER_ADDRS: the addresses a TCP peer may have, separated by
  // commas; empty allows all.
  std::string allowed_peers;
  // ZORVAN_IDLE_TIMEOUT: a kept connection with no request on it is closed
  // after this long without a byte.
  std::chrono::milliseconds idle_timeout{75'000};
  // ZORVAN_REQUEST_TIMEOUT: a request whose header and PARAMS are not
  // complete this long after it began, or whose body (or a record) stops
  // arriving for this long, is dropped, unhandled.
  std::chrono::milliseconds request_timeout{90'000};
  // ZORVAN_WRITE_TIMEOUT: an answer the peer takes no byte of for this long
  // is cut off, and the connection closed.
  std::chrono::milliseconds write_timeout{30'000};
  // ZORVAN_BODY_BUDGET: the bytes of unfinished requests (bodies, and what
  // comes before PARAMS end) one process holds before it stops reading from
  // the connections still sending them.
  std::uint64_t body_budget = std::uint64_t{64} << 20;
  // ZORVAN_MAX_CONNECTIONS: the most connections one process keeps open
  // at once (IIS's named pipe: one, whatever this says). Set by the
  // operator, it must fit in the open-files limit; the default is lowered
  // to what fits (fit_connections()).
  std::size_t max_connections = 1024;
  bool max_connections_set = false;
  // ZORVAN_MIN_SEND_RATE: at the connection limit, a connection whose peer
  // takes its answer at fewer bytes a second than this gives way to a new
  // one; 0: none does.
  std::uint64_t min_send_rate = 32 * 1024;
  // ZORVAN_WORKERS: the number of worker processes; 0 (unset) serves in
  // this one process.
  unsigned workers = 0;
  // ZORVAN_STATUS_PATH, ZORVAN_PING_PATH: the request paths (SCRIPT_NAME
  // followed by PATH_INFO) answered with the pool's figures and with
  // "pong"; empty: none.
  std::string status_path;
  std::string ping_path;
  // ZORVAN_SLOW_REQUEST: a request whose handling takes longer gets a line
  // in the failure log; zero: none.
  std::chrono::milliseconds slow_request{0};
};

// After a stop request, an answer the peer takes no byte of for this long
// is cut off, whatever ZORVAN_WRITE_TIMEOUT says, so that a stop is prompt.
inline constexpr std::chrono::milliseconds kStopPatience{1'000};

}  // namespace fcgi
