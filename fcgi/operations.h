// What the FastCGI mode does for the people who run it: answers the status
// and ping paths, keeps the pool's figures, tells the service manager when
// it serves, that it is alive and that it stops, replaces a worker that
// stopped serving, and logs a request slower than the operator allows.
// Each hook is one call where the event happens.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cgi/application.h"
#include "cgi/request.h"
#include "cgi/response.h"
#include "fcgi/pool_status.h"
#include "host/serving.h"

namespace fcgi {

struct Settings;

// Prepares the figures and the service manager's socket from `settings`,
// once, before the confinement and before any worker is forked. Throws
// base::Error when no shared memory can be had, and std::bad_alloc.
void start_operations(const Settings& settings, cgi::ModuleFactory make_module);

// What a pool's parent uses to count its workers, tell the service manager
// about the pool, and replace a worker whose loop stopped.
host::PoolWatch& pool_watch() noexcept;

// A process serving alone is ready (READY=1), and is stopping (STOPPING=1).
void serving_alone_ready() noexcept;
void serving_alone_stopping() noexcept;

// The serving loop is alive at `now`: the worker's heartbeat, or, for a
// process serving alone, WATCHDOG=1 when due. Answers when it must be
// called again at the latest (Clock::time_point::max(): no need).
host::Clock::time_point loop_alive(host::Clock::time_point now) noexcept;

// A connection of the serving loop, counted while it lives, with what it
// holds: an answer waiting to go out (counted as in flight; its handling is
// counted by RequestWatch) and the bytes of an unfinished request.
class CountedConnection {
 public:
  CountedConnection() noexcept;
  ~CountedConnection();
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;

  void answer_waits(bool waiting) noexcept;
  void body_holds(std::size_t bytes) noexcept;

 private:
  bool waiting_ = false;
  std::size_t held_ = 0;
};

// One request from the moment it is complete. The status and ping paths
// are answered here; any other request is timed, counted by action and
// outcome, and logged when slow.
class RequestWatch {
 public:
  explicit RequestWatch(const cgi::Environment& params) noexcept;
  ~RequestWatch();
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

  // Answers the request to `output` when its path (SCRIPT_NAME followed by
  // PATH_INFO) is ZORVAN_STATUS_PATH or ZORVAN_PING_PATH, and says whether
  // it did. Throws what output.write() throws and std::bad_alloc.
  bool answered_itself(cgi::Output& output);
  // The request was handled, its answer not yet ended: it is counted, as
  // failed when the failure log has a line for it. A slow request gets its
  // line now, among the answer's records. Never throws.
  void handled(cgi::Output& output, bool failed) noexcept;

 private:
  const cgi::Environment& params_;
  host::Clock::time_point began_;
  bool own_ = false;  // a status or ping request: not counted
  bool handled_ = false;
};

}  // namespace fcgi
