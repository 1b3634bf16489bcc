// The operators' side of the FastCGI mode: the figures, the service
// manager, the watchdog, the status and ping paths and the slow-request log.

#include "fcgi/operations.h"

#include <memory>
#include <vector>

#include "cgi/failure_log.h"

namespace fcgi {

namespace {

// Whether the request's path, SCRIPT_NAME then PATH_INFO as the server sent
// them, is `path` exactly.
bool path_is(const cgi::Environment& params, const std::string& path) {
  if (path.empty()) return false;
  std::string_view script = params.get("SCRIPT_NAME");
  std::string_view info = params.get("PATH_INFO");
  return path.size() == script.size() + info.size() && path.starts_with(script) && path.ends_with(info);
}

// Seconds with three decimals, as the log line shows a time.
std::string seconds_text(host::Clock::duration took) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  return std::to_string(ms / 1000) + "." + fraction + " s";
}

// The actions as the figures name them.
std::vector<ActionLabel> labels_of(const cgi::ModuleFactory& make_module) {
  std::vector<ActionLabel> labels;
  std::unique_ptr<cgi::WebModule> module = make_module();
  for (const cgi::ActionItem& item : module->actions()) labels.push_back({std::string(item.name), std::string(item.path_info)});
  return labels;
}

}  // namespace

Operations::Operations(const Settings& settings, const cgi::ModuleFactory& make_module)
    : status_path_(settings.status_path),
      ping_path_(settings.ping_path),
      slow_(settings.slow_request),
      watchdog_(host::watchdog_interval()),
      figures_(std::make_unique<PoolStatus>(settings.workers, labels_of(make_module), settings.max_connections)) {}

void Operations::worker_process(unsigned slot) noexcept {
  alone_ = false;
  next_beat_ = {};
  figures_->use_slot(slot);
}
void Operations::started(unsigned slot) noexcept { figures_->worker_started(slot); }
void Operations::ended(unsigned slot) noexcept { figures_->worker_ended(slot); }
void Operations::ready() noexcept { manager_.notify("READY=1"); }
void Operations::stopping() noexcept { manager_.notify("STOPPING=1"); }
void Operations::serving_alone_ready() noexcept { manager_.notify("READY=1"); }
void Operations::serving_alone_stopping() noexcept { manager_.notify("STOPPING=1"); }

// The parent is alive as long as it looks at its workers; a worker whose
// loop has not beaten for a whole watchdog interval is replaced.
host::Clock::time_point Operations::check(host::Clock::time_point now, bool* replace) noexcept {
  if (watchdog_ == host::Clock::duration::zero()) return host::Clock::time_point::max();
  for (unsigned slot = 0; slot < figures_->workers(); ++slot) {
    replace[slot] = now - figures_->last_heartbeat(slot) > watchdog_;
  }
  manager_.notify("WATCHDOG=1");
  return now + watchdog_ / 2;
}

// A worker's heartbeat is a store into the figures' memory, written on
// every call (once per turn of the loop), so that however long a turn of
// handling requests takes, the parent sees the loop turning; a loop that
// waits wakes to beat four times per interval, so that the parent, looking
// twice per interval, never takes a late look for a stopped loop. The
// service manager's message is a system call: sent at most twice per
// interval.
host::Clock::time_point Operations::loop_alive(host::Clock::time_point now) noexcept {
  if (watchdog_ == host::Clock::duration::zero()) return host::Clock::time_point::max();
  figures_->heartbeat(now);
  if (now >= next_beat_) {
    if (alone_) manager_.notify("WATCHDOG=1");
    next_beat_ = now + watchdog_ / (alone_ ? 2 : 4);
  }
  return next_beat_;
}

CountedConnection::CountedConnection(PoolStatus& figures) noexcept : figures_(figures) {
  figures_.connection_opened();
}

CountedConnection::~CountedConnection() {
  answer_waits(false);
  body_holds(0);
  figures_.connection_closed();
}

void CountedConnection::answer_waits(bool waiting) noexcept {
  if (waiting == waiting_) return;
  waiting_ = waiting;
  waiting ? figures_.answer_started() : figures_.answer_ended();
}

void CountedConnection::body_holds(std::size_t bytes) noexcept {
  if (bytes == held_) return;
  const std::int64_t change = static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(held_);
  held_ = bytes;
  figures_.body_bytes_held(change);
}

RequestWatch::RequestWatch(Operations& operations, const cgi::Environment& params) noexcept
    : operations_(operations), params_(params), began_(host::Clock::now()) {
  operations_.figures().answer_started();
}

// A request handled to its end was counted by handled(), before its last
// records went out, so that a client that has its answer finds it counted
// on the status page; one cut off while its answer was written is counted
// here.
RequestWatch::~RequestWatch() {
  PoolStatus& figures = operations_.figures();
  figures.answer_ended();
  if (own_ || handled_) return;
  figures.request_handled(params_.get("PATH_INFO"), Outcome::unsent, host::Clock::now() - began_, false);
}

bool RequestWatch::answered_itself(cgi::Output& output) {
  constexpr std::string_view kNoStore = "Cache-Control: no-store\r\n";
  if (path_is(params_, operations_.status_path())) {
    own_ = true;
    std::string page = operations_.figures().render();
    output.write("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n");
    output.write(kNoStore);
    output.write("Content-Length: " + std::to_string(page.size()) + "\r\n\r\n");
    output.write(page);
    return true;
  }
  if (path_is(params_, operations_.ping_path())) {
    own_ = true;
    output.write("Content-Type: text/plain\r\n");
    output.write(kNoStore);
    output.write("Content-Length: 4\r\n\r\npong");
    return true;
  }
  return false;
}

void RequestWatch::handled(cgi::Output& output, bool failed) noexcept {
  if (own_) return;
  handled_ = true;
  host::Clock::duration took = host::Clock::now() - began_;
  const host::Clock::duration slow_after = operations_.slow();
  bool slow = slow_after != host::Clock::duration::zero() && took > slow_after;
  PoolStatus& figures = operations_.figures();
  figures.request_handled(params_.get("PATH_INFO"), failed ? Outcome::failed : Outcome::ok, took, slow);
  if (!slow) return;
  try {
    std::string_view action = figures.label_of(params_.get("PATH_INFO"));
    output.log_line(cgi::failure_line(action, "slow request: handled in " + seconds_text(took)));
  } catch (const std::exception&) {
    // No memory for the line: the answer still goes out.
  }
}

}  // namespace fcgi
