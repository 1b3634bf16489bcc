// The worker pool on POSIX: a parent process keeps a number of forked
// workers serving the same listener, replaces those that die, and forwards a
// stop request to them.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "host/serving.h"
#include "host/serving_posix.h"
#include "host/system.h"

namespace host {

using detail::milliseconds_until;
using detail::stop_flag;
using detail::system_text;
using detail::waiting_mask;

namespace {

struct Worker {
  pid_t pid = -1;
  Clock::time_point started;
};

pid_t start_worker(int (*serve)(), PoolWatch* watch, unsigned slot) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The worker keeps the parent's signal set-up: SIGTERM blocked but
    // while it waits, recorded by the same handler.
    ::signal(SIGCHLD, SIG_DFL);
    if (watch != nullptr) watch->worker_process(slot);
    ::_exit(serve());
  }
  if (pid > 0 && watch != nullptr) watch->started(slot);
  return pid;
}

}  // namespace

int run_workers(unsigned count, int (*serve)(), PoolWatch* watch) {
  // A worker that dies is noticed through SIGCHLD, let in only while the
  // parent waits, as SIGTERM is.
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child, nullptr);
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
  sigset_t parent_mask = waiting_mask;
  sigdelset(&parent_mask, SIGCHLD);

  std::vector<Worker> workers(count);
  // A worker that lived less than kYoung died young; each such death in a
  // row doubles the pause before the next start, up to kLongestPause.
  constexpr auto kYoung = std::chrono::seconds(10);
  constexpr auto kFirstPause = std::chrono::milliseconds(100);
  constexpr auto kLongestPause = std::chrono::seconds(10);
  Clock::duration pause = Clock::duration::zero();
  Clock::time_point next_start = Clock::now();
  bool any_started = false;
  bool listener_gone = false;
  bool forwarded = false;
  bool ready = false;
  Clock::time_point next_check = Clock::time_point::max();
  auto replace = std::make_unique<bool[]>(count);

  for (;;) {
    if (!stop_flag && !listener_gone && Clock::now() >= next_start) {
      for (Worker& w : workers) {
        if (w.pid > 0) continue;
        w.pid = start_worker(serve, watch, static_cast<unsigned>(&w - workers.data()));
        w.started = Clock::now();
        if (w.pid < 0) {
          if (!any_started) throw base::Error("Cannot start a worker process: " + system_text(errno));
          pause = std::max<Clock::duration>(kFirstPause, std::min<Clock::duration>(pause * 2, kLongestPause));
          next_start = Clock::now() + pause;
          break;
        }
        any_started = true;
      }
      if (!ready && watch != nullptr && std::all_of(workers.begin(), workers.end(), [](const Worker& w) { return w.pid > 0; })) {
        ready = true;
        watch->ready();
        next_check = Clock::now();
      }
    }
    // A worker that stopped serving is killed; it is collected below and
    // replaced as any worker that died.
    if (watch != nullptr && !stop_flag && Clock::now() >= next_check) {
      std::fill(replace.get(), replace.get() + count, false);
      next_check = watch->check(Clock::now(), replace.get());
      for (std::size_t i = 0; i < count; ++i) {
        if (replace[i] && workers[i].pid > 0) ::kill(workers[i].pid, SIGKILL);
      }
    }
    // Collect every worker that ended.
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(-1, &status, WNOHANG);
      if (done <= 0) break;
      for (Worker& w : workers) {
        if (w.pid != done) continue;
        w.pid = -1;
        if (watch != nullptr) watch->ended(static_cast<unsigned>(&w - workers.data()));
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
          listener_gone = listener_gone || !stop_flag;
        } else if (Clock::now() - w.started < kYoung) {
          pause = std::max<Clock::duration>(kFirstPause, std::min<Clock::duration>(pause * 2, kLongestPause));
          next_start = Clock::now() + pause;
        } else {
          pause = Clock::duration::zero();
        }
      }
    }
    bool running = std::any_of(workers.begin(), workers.end(), [](const Worker& w) { return w.pid > 0; });
    if (stop_flag || listener_gone) {
      if (!forwarded) {
        forwarded = true;
        if (watch != nullptr) watch->stopping();
        for (const Worker& w : workers) {
          if (w.pid > 0) ::kill(w.pid, SIGTERM);
        }
      }
      if (!running) return 0;
    }
    // Wait for a worker to end, a stop, or the time to start one again.
    bool restart_due = !stop_flag && !listener_gone &&
                       std::any_of(workers.begin(), workers.end(), [](const Worker& w) { return w.pid <= 0; });
    timespec timeout{};
    timespec* limit = nullptr;
    Clock::time_point wake = restart_due ? next_start : Clock::time_point::max();
    if (!stop_flag) wake = std::min(wake, next_check);
    if (wake != Clock::time_point::max()) {
      int ms = milliseconds_until(wake);
      timeout = {ms / 1000, (ms % 1000) * 1000000L};
      limit = &timeout;
    }
    ::ppoll(nullptr, 0, limit, &parent_mask);
  }
}

}  // namespace host
