// The worker pool on POSIX: a parent process keeps a number of forked
// workers serving the same listener, replaces those that die, and forwards a
// stop request to them; the pool's counters live in an anonymous shared
// mapping.

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "host/serving.h"
#include "host/serving_faults.h"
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

// A worker that lived less than kYoung died young; each such death in a
// row doubles the pause before the next start, up to kLongestPause.
constexpr auto kYoung = std::chrono::seconds(10);
constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kLongestPause = std::chrono::seconds(10);

}  // namespace

struct WorkerPool::State {
  std::function<int()> serve;
  PoolWatch* watch = nullptr;
  bool ready = false;  // every worker was started once
  Clock::time_point next_check = Clock::time_point::max();
  std::vector<Worker> workers;
  Clock::duration pause = Clock::duration::zero();
  Clock::time_point next_start;
  bool any_started = false;
  bool listener_gone = false;
  bool forwarded = false;
  bool reap_failed = false;  // look again soon: a worker may have ended unseen
  sigset_t parent_mask{};

  void pause_more(Clock::time_point now) {
    pause = std::max<Clock::duration>(kFirstPause, std::min<Clock::duration>(pause * 2, kLongestPause));
    next_start = now + pause;
  }
  bool stopping() const noexcept { return stop_flag || listener_gone; }
};

WorkerPool::WorkerPool(unsigned count, std::function<int()> serve, PoolWatch* watch)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.serve = std::move(serve);
  s.watch = watch;
  s.workers.resize(count);
  s.next_start = Clock::now();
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
  s.parent_mask = waiting_mask;
  sigdelset(&s.parent_mask, SIGCHLD);
}

WorkerPool::~WorkerPool() = default;

void WorkerPool::start_due(Clock::time_point now) {
  State& s = *state_;
  if (s.stopping() || now < s.next_start) return;
  const pid_t parent = ::getpid();
  for (Worker& w : s.workers) {
    if (w.pid > 0) continue;
    const auto slot = static_cast<unsigned>(&w - s.workers.data());
    w.pid = SERVING_OP(fork, -1, ::fork());
    if (w.pid == 0) {
      // The worker keeps the parent's signal set-up: SIGTERM blocked but
      // while it waits, recorded by the same handler.
      ::signal(SIGCHLD, SIG_DFL);
      // A parent killed outright (SIGKILL, the OOM killer, a crash) passes
      // no stop on, and its workers would go on serving on the listener
      // with nobody to replace or stop them: each one stops when its parent
      // dies, as on SIGTERM, and one whose parent is gone already stops at
      // once.
      if (!detail::end_with_parent(parent)) stop_flag = 1;
      if (s.watch != nullptr) s.watch->worker_process(slot);
      ::_exit(s.serve());
    }
    w.started = now;
    if (w.pid < 0) {
      if (!s.any_started) throw base::Error("Cannot start a worker process: " + system_text(errno));
      s.pause_more(now);
      return;
    }
    if (s.watch != nullptr) s.watch->started(slot);
    s.any_started = true;
  }
  if (!s.ready && s.watch != nullptr && running() == s.workers.size()) {
    s.ready = true;
    s.watch->ready();
    s.next_check = now;
  }
}

void WorkerPool::check(Clock::time_point now) {
  State& s = *state_;
  if (s.watch == nullptr || stop_flag || now < s.next_check) return;
  // A worker that stopped serving is killed; reap() collects it and it is
  // replaced as any worker that died.
  auto replace = std::make_unique<bool[]>(s.workers.size());
  s.next_check = s.watch->check(now, replace.get());
  for (std::size_t i = 0; i < s.workers.size(); ++i) {
    if (replace[i] && s.workers[i].pid > 0) ::kill(s.workers[i].pid, SIGKILL);
  }
}

void WorkerPool::reap(Clock::time_point now) {
  State& s = *state_;
  for (;;) {
    int status = 0;
    pid_t done = SERVING_OP(waitpid, -1, ::waitpid(-1, &status, WNOHANG));
    s.reap_failed = done < 0 && errno != ECHILD;
    if (done <= 0) return;
    for (Worker& w : s.workers) {
      if (w.pid != done) continue;
      w.pid = -1;
      if (s.watch != nullptr) s.watch->ended(static_cast<unsigned>(&w - s.workers.data()));
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        s.listener_gone = s.listener_gone || !stop_flag;
      } else if (now - w.started < kYoung) {
        s.pause_more(now);
      } else {
        s.pause = Clock::duration::zero();
      }
    }
  }
}

bool WorkerPool::forward_stop() {
  State& s = *state_;
  if (!s.stopping()) return false;
  if (!s.forwarded) {
    s.forwarded = true;
    if (s.watch != nullptr) s.watch->stopping();
    for (const Worker& w : s.workers) {
      if (w.pid > 0) ::kill(w.pid, SIGTERM);
    }
  }
  return running() == 0;
}

void WorkerPool::wait() noexcept {
  const State& s = *state_;
  const bool restart_due = !s.stopping() && running() < s.workers.size();
  Clock::time_point wake = restart_due ? s.next_start : Clock::time_point::max();
  if (!stop_flag) wake = std::min(wake, s.next_check);
  // The SIGCHLD that woke the parent is spent when collecting failed: look
  // again shortly.
  if (s.reap_failed) wake = std::min(wake, Clock::now() + std::chrono::milliseconds(100));
  timespec timeout{};
  timespec* limit = nullptr;
  if (wake != Clock::time_point::max()) {
    int ms = milliseconds_until(wake);
    timeout = {ms / 1000, (ms % 1000) * 1000000L};
    limit = &timeout;
  }
  SERVING_OP(poll, -1, ::ppoll(nullptr, 0, limit, &s.parent_mask));
}

unsigned WorkerPool::running() const noexcept {
  return static_cast<unsigned>(
      std::count_if(state_->workers.begin(), state_->workers.end(), [](const Worker& w) { return w.pid > 0; }));
}


int run_workers(unsigned count, std::function<int()> serve, PoolWatch* watch) {
  WorkerPool pool(count, std::move(serve), watch);
  for (;;) {
    pool.start_due(Clock::now());
    pool.check(Clock::now());
    pool.reap(Clock::now());
    if (pool.forward_stop()) return 0;
    pool.wait();
  }
}

void* shared_memory(std::size_t bytes) {
  void* page = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) throw base::Error("Cannot map shared memory: " + detail::system_text(errno));
  return page;
}

}  // namespace host
