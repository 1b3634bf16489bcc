// The FastCGI mode: the program serves requests from the web server over
// connections on the listener it was started with, one request at a time
// per process, each request answered exactly as a CGI run would answer it.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgi/application.h"
#include "cgi/request.h"
#include "host/serving.h"

namespace fcgi {

// Where records come from and go to: a connection from the web server.
class Channel {
 public:
  virtual ~Channel() = default;
  // Reads into `buffer`, waiting for at least one byte, and returns how many
  // arrived: 0 when the connection ended or failed, and, when `idle` (no
  // request in hand), when the process was asked to stop.
  virtual std::size_t read(std::span<char> buffer, bool idle) = 0;
  // Writes all of `bytes`; throws when they cannot be delivered.
  virtual void write(std::string_view bytes) = 0;
  // Writes all of `head`, then bytes [offset, offset + length) of `file`.
  // Returns the number of file bytes written: fewer only when the file has
  // become shorter meanwhile. This one copies the file through write(); a
  // connection has the host move its bytes. Throws what write() throws, and
  // ReadError.
  virtual std::uint64_t write_file(std::string_view head, const host::InputFile& file, std::uint64_t offset,
                                   std::uint64_t length);
};

// A request's PARAMS as its environment. The first of two equal names wins;
// an empty name, or one holding "=", is left out; a value ends at its first
// NUL, as an environment value would.
class Params final : public cgi::Environment {
 public:
  // Takes a whole PARAMS stream. Returns false, leaving no pairs, when a
  // pair runs past its end. Throws std::bad_alloc.
  bool assign(std::string stream);
  void clear() noexcept;
  std::string_view get(std::string_view name) const override;

 private:
  std::string stream_;
  std::vector<std::pair<std::string_view, std::string_view>> pairs_;
};

// The most PARAMS bytes a request may send; more closes the connection.
inline constexpr std::size_t kMaxParams = 1 << 20;

// The most connections one process keeps open at once, as GET_VALUES
// tells the server (FCGI_MAX_CONNS, FCGI_MAX_REQS). At the limit, a new
// connection takes the place of the one idle the longest.
inline constexpr std::size_t kMaxConnections = 256;

// Which peers the FastCGI mode serves, how long it waits for them, and how
// many processes serve. Each is read from the process environment (never
// from PARAMS) at start-up (app/settings.cpp); docs/fastcgi.md says why each
// default is what it is.
struct Settings {
  // FCGI_WEB_SERVER_ADDRS: the addresses a TCP peer may have, separated by
  // commas; empty allows all.
  std::string allowed_peers;
  // ZORVAN_IDLE_TIMEOUT: a kept connection with no request on it is closed
  // after this long without a byte.
  std::chrono::milliseconds idle_timeout{75'000};
  // ZORVAN_REQUEST_TIMEOUT: a request (or a record) begun but not complete
  // is dropped, unhandled, after this long without a byte.
  std::chrono::milliseconds request_timeout{90'000};
  // ZORVAN_WRITE_TIMEOUT: an answer the peer takes no byte of for this long
  // is cut off, and the connection closed.
  std::chrono::milliseconds write_timeout{30'000};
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

// Serves the requests that arrive on `channel`, reading from it as records
// are needed, until the peer closes it, it breaks, its input is malformed, a
// request ends without the keep-connection flag, or a stop is requested
// between requests. Each request gets a fresh web module from
// `make_module`. Never throws; a request whose input did not arrive whole is
// not handled at all.
void serve_connection(Channel& channel, cgi::ModuleFactory make_module) noexcept;

// The program in its FastCGI mode: serves connections from the listener
// until it is asked to stop (SIGTERM) or the listener is closed, finishing
// the request in hand; with ZORVAN_WORKERS, in that many worker processes.
// On POSIX one process keeps many connections and handles a request from
// whichever has one complete. `start_up`, when given, runs once before the
// first connection is taken and before any worker is started, so that every
// worker inherits what it did. Returns the exit code: 0, or 1 when start-up
// failed (with a message on standard error).
int run(const Settings& settings, const cgi::ModuleFactory& make_module, const cgi::StartUp& start_up = nullptr);

}  // namespace fcgi
