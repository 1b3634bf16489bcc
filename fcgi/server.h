// The FastCGI mode: the program serves requests from the web server over
// connections on the listener it was started with, one connection and one
// request at a time, each request answered exactly as a CGI run would
// answer it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgi/application.h"
#include "cgi/request.h"
#include "host/host.h"

namespace fcgi {

// Where records come from and go to: a connection from the web server.
class Channel {
 public:
  virtual ~Channel() = default;
  // Reads up to `size` bytes, waiting for at least one. Returns 0 when the
  // connection ended or failed, and, when `idle` (no request in hand), when
  // the process was asked to stop.
  virtual std::size_t read(char* buffer, std::size_t size, bool idle) = 0;
  // Writes all of `bytes`; throws when they cannot be delivered.
  virtual void write(std::string_view bytes) = 0;
  // Writes all of `head`, then bytes [offset, offset + length) of `file`.
  // Returns the number of file bytes written: fewer only when the file has
  // become shorter meanwhile. This one copies the file through write(); a
  // connection has the host move its bytes. Throws what write() throws, and
  // ReadError.
  virtual std::uint64_t write_file(std::string_view head, host::InputFile& file, std::uint64_t offset,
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

// Serves the requests that arrive on `channel` until the peer closes it, it
// breaks, its input is malformed, a request ends without the keep-connection
// flag, or a stop is requested between requests. Each request gets a fresh
// web module from `make_module`. Never throws; a request whose input did not
// arrive whole is not handled at all.
void serve_connection(Channel& channel, cgi::ModuleFactory make_module) noexcept;

// The program in its FastCGI mode: serves connections from the listener on
// standard input until it is asked to stop (SIGTERM) or the listener is
// closed, finishing the request in hand. Returns the exit code: 0, or 1 when
// start-up failed (with a message on standard error).
int run(cgi::ModuleFactory make_module);

}  // namespace fcgi
