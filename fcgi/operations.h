// What the FastCGI mode does for the people who run it: answers the status
// and ping paths, keeps the pool's figures, tells the service manager when
// it serves, that it is alive and that it stops, replaces a worker that
// stopped serving, and logs a request slower than the operator allows.
// Each hook is one call where the event happens.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "cgi/application.h"
#include "cgi/request.h"
#include "cgi/response.h"
#include "fcgi/pool_status.h"
#include "fcgi/settings.h"
#include "host/service.h"
#include "host/serving.h"

namespace fcgi {

// The operators' side of one FastCGI run, made once by fcgi::run() before
// the confinement and before any worker is forked, and handed to the loop,
// which hands it to each connection and request: the settings it reads, the
// pool's figures, the service manager and the watchdog. Each hook is one
// call where the event happens. A worker inherits it, the figures' shared
// memory and the watchdog's interval with it (the service manager names the
// pool's parent in WATCHDOG_PID, so a worker could not read it for itself).
class Operations final : public host::PoolWatch {
 public:
  // Prepares the figures, their actions named as the modules `make_module`
  // makes name them, and the service manager's socket. Throws base::Error
  // when no shared memory can be had, and std::bad_alloc.
  Operations(const Settings& settings, const cgi::ModuleFactory& make_module);

  // What a pool's parent uses to count its workers, tell the service
  // manager about the pool, and replace a worker whose loop stopped.
  void worker_process(unsigned slot) noexcept override;
  void started(unsigned slot) noexcept override;
  void ended(unsigned slot) noexcept override;
  void ready() noexcept override;
  void stopping() noexcept override;
  host::Clock::time_point check(host::Clock::time_point now, bool* replace) noexcept override;

  // A process serving alone is ready (READY=1), and is stopping (STOPPING=1).
  void serving_alone_ready() noexcept;
  void serving_alone_stopping() noexcept;

  // The serving loop is alive at `now` (called once per turn): the
  // worker's heartbeat, written on every call, and, for a process serving
  // alone, WATCHDOG=1 when due. Answers when it must be called again at the
  // latest (Clock::time_point::max(): no need).
  host::Clock::time_point loop_alive(host::Clock::time_point now) noexcept;

  // The figures this process counts into.
  PoolStatus& figures() noexcept { return *figures_; }

  const std::string& status_path() const noexcept { return status_path_; }
  const std::string& ping_path() const noexcept { return ping_path_; }
  host::Clock::duration slow() const noexcept { return slow_; }

 private:
  std::string status_path_;
  std::string ping_path_;
  host::Clock::duration slow_{};
  host::Clock::duration watchdog_{};
  bool alone_ = true;
  host::Clock::time_point next_beat_{};
  std::unique_ptr<PoolStatus> figures_;
  host::ServiceManager manager_;
};

// A connection of the serving loop, counted while it lives, with what it
// holds: an answer waiting to go out (counted as in flight; its handling is
// counted by RequestWatch) and the bytes of an unfinished request.
class CountedConnection {
 public:
  explicit CountedConnection(PoolStatus& figures) noexcept;
  ~CountedConnection();
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;

  void answer_waits(bool waiting) noexcept;
  void body_holds(std::size_t bytes) noexcept;

 private:
  PoolStatus& figures_;
  bool waiting_ = false;
  std::size_t held_ = 0;
};

// One request from the moment it is complete. The status and ping paths
// are answered here; any other request is timed, counted by action and
// outcome, and logged when slow.
class RequestWatch {
 public:
  RequestWatch(Operations& operations, const cgi::Environment& params) noexcept;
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
  Operations& operations_;
  const cgi::Environment& params_;
  host::Clock::time_point began_;
  bool own_ = false;  // a status or ping request: not counted
  bool handled_ = false;
};

}  // namespace fcgi
