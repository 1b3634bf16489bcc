// The FastCGI mode: the program serves requests from the web server over
// connections on the listener it was started with, one request at a time
// per process, each request answered exactly as a CGI run would answer it,
// and each answer written as its peer takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "cgi/application.h"
#include "fcgi/operations.h"
#include "fcgi/session.h"
#include "fcgi/settings.h"
#include "host/serving.h"

namespace fcgi {

// Where records come from and go to: a connection from the web server, as
// tests and fuzz targets hand one over (the serving loop has its own).
class Channel {
 public:
  virtual ~Channel() = default;
  // Reads into `buffer`, waiting for at least one byte, and returns how many
  // arrived: 0 when the connection ended or failed, and, when `idle` (no
  // request in hand), when the process was asked to stop.
  virtual std::size_t read(std::span<char> buffer, bool idle) = 0;
  // Writes all of `bytes`; throws when they cannot be delivered.
  virtual void write(std::string_view bytes) = 0;
  // Writes bytes [offset, offset + length) of `file`. Returns the number
  // written: fewer only when the file has become shorter meanwhile. This one
  // copies the file through write(). Throws what write() throws, and
  // ReadError.
  virtual std::uint64_t write_file(const host::InputFile& file, std::uint64_t offset, std::uint64_t length);
};

// The most connections one process keeps open at once, as GET_VALUES
// tells the server (FCGI_MAX_CONNS, FCGI_MAX_REQS), where the host keeps
// many (POSIX); IIS's named pipe is one.
inline constexpr std::size_t kMaxConnections = 256;

// Serves the requests that arrive on `channel`, reading from it as records
// are needed, until the peer closes it, it breaks, its input is malformed, a
// request ends without the keep-connection flag, or a stop is requested
// between requests. Each request gets a fresh web module from
// `make_module`. Never throws; a request whose input did not arrive whole is
// not handled at all.
void serve_connection(Channel& channel, Operations& operations, cgi::ModuleFactory make_module) noexcept;

// The program in its FastCGI mode: serves connections from the listener
// until it is asked to stop (SIGTERM) or the listener is closed, finishing
// the request in hand; with ZORVAN_WORKERS, in that many worker processes.
// One process keeps many connections (one on Windows), handles a request
// from whichever has one complete, and writes each answer as its peer takes
// it. `start_up`, when given, runs once before the first connection is
// taken and before any worker is started, so that every worker inherits
// what it did. Returns the exit code: 0, or 1 when start-up failed (with a
// message on standard error).
int run(const Settings& settings, const cgi::ModuleFactory& make_module, const cgi::StartUp& start_up = nullptr);

}  // namespace fcgi
