// The operators' side of the FastCGI mode. The settings are read once, by
// the first process; a worker inherits them, the figures' shared memory and
// the watchdog's interval (the service manager names the pool's parent in
// WATCHDOG_PID, so a worker could not read it for itself).

#include "fcgi/operations.h"

#include <memory>

#include "cgi/failure_log.h"
#include "fcgi/server.h"
#include "host/service.h"

namespace fcgi {

namespace {

class Operations final : public host::PoolWatch {
 public:
  void start(const Settings& settings, cgi::ModuleFactory make_module) {
    status_path_ = settings.status_path;
    ping_path_ = settings.ping_path;
    slow_ = settings.slow_request;
    watchdog_ = host::watchdog_interval();
    std::vector<ActionLabel> labels;
    std::unique_ptr<cgi::WebModule> module = make_module();
    for (const cgi::ActionItem& item : module->actions()) labels.push_back({item.name, item.path_info});
    figures_ = std::make_unique<PoolStatus>(settings.workers, std::move(labels));
    set_pool_status(figures_.get());
    host::open_service_notification();
  }

  void worker_process(unsigned slot) noexcept override {
    alone_ = false;
    next_beat_ = {};
    figures_->use_slot(slot);
  }
  void started(unsigned slot) noexcept override { figures_->worker_started(slot); }
  void ended(unsigned slot) noexcept override { figures_->worker_ended(slot); }
  void ready() noexcept override { host::notify_service_manager("READY=1"); }
  void stopping() noexcept override { host::notify_service_manager("STOPPING=1"); }

  // The parent is alive as long as it looks at its workers; a worker whose
  // loop has not beaten for a whole watchdog interval is replaced.
  host::Clock::time_point check(host::Clock::time_point now, bool* replace) noexcept override {
    if (watchdog_ == host::Clock::duration::zero()) return host::Clock::time_point::max();
    for (unsigned slot = 0; slot < figures_->workers(); ++slot) {
      replace[slot] = now - figures_->last_heartbeat(slot) > watchdog_;
    }
    host::notify_service_manager("WATCHDOG=1");
    return now + watchdog_ / 2;
  }

  // A worker beats four times per interval, so that the parent, looking
  // twice per interval, never takes a late look for a stopped loop.
  host::Clock::time_point loop_alive(host::Clock::time_point now) noexcept {
    if (watchdog_ == host::Clock::duration::zero()) return host::Clock::time_point::max();
    if (now >= next_beat_) {
      figures_->heartbeat(now);
      if (alone_) host::notify_service_manager("WATCHDOG=1");
      next_beat_ = now + watchdog_ / (alone_ ? 2 : 4);
    }
    return next_beat_;
  }

  bool alone() const noexcept { return alone_; }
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
};

Operations operations;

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

}  // namespace

void start_operations(const Settings& settings, cgi::ModuleFactory make_module) {
  operations.start(settings, make_module);
}

host::PoolWatch& pool_watch() noexcept { return operations; }

void serving_alone_ready() noexcept { host::notify_service_manager("READY=1"); }
void serving_alone_stopping() noexcept { host::notify_service_manager("STOPPING=1"); }

host::Clock::time_point loop_alive(host::Clock::time_point now) noexcept { return operations.loop_alive(now); }

CountedConnection::CountedConnection() noexcept {
  if (PoolStatus* figures = pool_status()) figures->connection_opened();
}

CountedConnection::~CountedConnection() {
  answer_waits(false);
  body_holds(0);
  if (PoolStatus* figures = pool_status()) figures->connection_closed();
}

void CountedConnection::answer_waits(bool waiting) noexcept {
  if (waiting == waiting_) return;
  waiting_ = waiting;
  if (PoolStatus* figures = pool_status()) waiting ? figures->answer_started() : figures->answer_ended();
}

void CountedConnection::body_holds(std::size_t bytes) noexcept {
  if (bytes == held_) return;
  const std::int64_t change = static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(held_);
  held_ = bytes;
  if (PoolStatus* figures = pool_status()) figures->body_bytes_held(change);
}

RequestWatch::RequestWatch(const cgi::Environment& params) noexcept : params_(params), began_(host::Clock::now()) {
  if (PoolStatus* figures = pool_status()) figures->answer_started();
}

// A request handled to its end was counted by handled(), before its last
// records went out, so that a client that has its answer finds it counted
// on the status page; one cut off while its answer was written is counted
// here.
RequestWatch::~RequestWatch() {
  PoolStatus* figures = pool_status();
  if (figures == nullptr) return;
  figures->answer_ended();
  if (own_ || handled_) return;
  figures->request_handled(params_.get("PATH_INFO"), Outcome::unsent, host::Clock::now() - began_, false);
}

bool RequestWatch::answered_itself(cgi::Output& output) {
  constexpr std::string_view kNoStore = "Cache-Control: no-store\r\n";
  if (path_is(params_, operations.status_path())) {
    own_ = true;
    std::string page = pool_status() != nullptr ? pool_status()->render() : std::string();
    output.write("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n");
    output.write(kNoStore);
    output.write("Content-Length: " + std::to_string(page.size()) + "\r\n\r\n");
    output.write(page);
    return true;
  }
  if (path_is(params_, operations.ping_path())) {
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
  bool slow = operations.slow() != host::Clock::duration::zero() && took > operations.slow();
  if (PoolStatus* figures = pool_status()) {
    figures->request_handled(params_.get("PATH_INFO"), failed ? Outcome::failed : Outcome::ok, took, slow);
  }
  if (!slow) return;
  try {
    std::string_view info = params_.get("PATH_INFO");
    std::string_view action = pool_status() != nullptr ? pool_status()->label_of(info) : info;
    output.log_line(cgi::failure_line(action, "slow request: handled in " + seconds_text(took)));
  } catch (const std::exception&) {
    // No memory for the line: the answer still goes out.
  }
}

}  // namespace fcgi
