// The FastCGI mode from start to end: the process prepared, the operators'
// side made, the start-up step taken, then the loop run in this process or
// in each worker of a pool.

#include "fcgi/server.h"

#include <optional>
#include <string>

#include "base/line_prefix.h"
#include "cgi/failure_log.h"
#include "fcgi/connection_table.h"
#include "fcgi/loop.h"
#include "fcgi/operations.h"
#include "host/host.h"
#include "host/serving.h"

namespace fcgi {

int run(const Settings& given, const cgi::ModuleFactory& make_module, const cgi::StartUp& start_up) {
  // The settings as served: the connection limit fitted to the open-files
  // limit, raised first as far as it goes.
  Settings settings = given;
  std::optional<Operations> operations;
  try {
    host::start_serving();
    const ConnectionLimit limit = fit_connections(settings, host::raise_open_files_limit());
    if (limit.lowered) {
      host::write_error(std::string(base::kLinePrefix) + "ZORVAN_MAX_CONNECTIONS is " +
                        std::to_string(limit.connections) + ", not " + std::to_string(settings.max_connections) +
                        ": that is what the open-files limit leaves room for\n");
    }
    settings.max_connections = limit.connections;
    operations.emplace(settings, make_module);
  } catch (const std::exception& e) {
    cgi::report_start_up_failure(e);
    return 1;
  }

  // The confinement: once, before any worker is forked, so that every
  // worker inherits it.
  if (start_up != nullptr) {
    try {
      start_up();
    } catch (const std::exception& e) {
      cgi::report_start_up_failure(e);
      return 1;
    }
  }

  // One serving process: out of memory for the loop itself ends it; the
  // server (or the pool's parent) starts another.
  auto serve = [&settings, &operations, &make_module]() -> int {
    try {
      host::Listener listener;
      Loop(settings, *operations, make_module, listener).run();
    } catch (const std::exception&) {
      return 1;
    }
    return 0;
  };
  if (settings.workers == 0) {
    operations->serving_alone_ready();
    int code = serve();
    operations->serving_alone_stopping();
    return code;
  }
  try {
    return host::run_workers(settings.workers, serve, &*operations);
  } catch (const std::exception& e) {
    cgi::report_start_up_failure(e);
    return 1;
  }
}

}  // namespace fcgi
