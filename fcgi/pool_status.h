// The pool's figures: what each serving process counts (connections,
// requests by action and outcome, their times, answers in flight, body
// bytes held) in memory it shares with the pool's parent, one slot per
// worker that only that worker writes; the page that shows their sums in
// the Prometheus text format (version 0.0.4); and each worker's heartbeat,
// by which the parent tells a worker that stopped serving.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/serving.h"

namespace fcgi {

// How a handled request ended: answered; answered and logged as a failure
// (the failure log had a line for it); or cut off because its answer could
// not be written.
enum class Outcome : unsigned char { ok, failed, unsent };

// An action as the figures name it: its label and the path info that
// selects it (matched as the web module matches it).
struct ActionLabel {
  std::string name;
  std::string path_info;
};

class PoolStatus {
 public:
  // The most actions counted apart; a request for any other path counts
  // under "none".
  static constexpr std::size_t kMaxActions = 7;

  // Slots for `workers` processes (1 for a process that serves alone), in
  // memory shared with the processes forked afterwards, each keeping at
  // most `connection_limit` connections. The first kMaxActions of
  // `actions` are counted apart. This process writes slot 0 until
  // use_slot(). Throws base::Error when no shared memory can be mapped,
  // and std::bad_alloc.
  PoolStatus(unsigned workers, std::vector<ActionLabel> actions, std::size_t connection_limit);
  PoolStatus(const PoolStatus&) = delete;
  PoolStatus& operator=(const PoolStatus&) = delete;

  // ---- in a serving process, into its own slot. Never throw.
  void use_slot(unsigned slot) noexcept;
  void connection_opened() noexcept;
  void connection_closed() noexcept;
  // An answer begins to go out, and is sent or given up.
  void answer_started() noexcept;
  void answer_ended() noexcept;
  // Body bytes held in memory for requests being received: more or fewer.
  void body_bytes_held(std::int64_t change) noexcept;
  // A request handled: the action its path info names, how it ended, how
  // long its handling took, and whether that counted as slow.
  void request_handled(std::string_view path_info, Outcome outcome, host::Clock::duration took, bool slow) noexcept;
  // The serving loop of this process is alive at `now`.
  void heartbeat(host::Clock::time_point now) noexcept;

  // ---- in the pool's parent. Never throw.
  // A worker was started in `slot`; another before it there is a restart.
  void worker_started(unsigned slot) noexcept;
  // The worker of `slot` has ended: its counts move to the pool's retired
  // total, so that no counter ever goes down; what it held is gone.
  void worker_ended(unsigned slot) noexcept;
  // When the worker of `slot` last showed its loop alive (since its start).
  host::Clock::time_point last_heartbeat(unsigned slot) const noexcept;

  // The number of worker slots, and the label under which a request for
  // `path_info` is counted ("none" for a path no action takes).
  unsigned workers() const noexcept { return workers_; }
  std::string_view label_of(std::string_view path_info) const noexcept;

  // The page: every figure summed over the pool, with # HELP and # TYPE
  // lines. Throws std::bad_alloc.
  std::string render() const;

 private:
  struct Slot;
  struct Page;
  Slot& own() const noexcept;
  std::size_t label_index(std::string_view path_info) const noexcept;
  Page* page_;
  Slot* slots_;  // workers_ of them, then the retired slot
  unsigned workers_;
  std::size_t connection_limit_;
  unsigned slot_ = 0;
  std::vector<ActionLabel> actions_;
  std::vector<bool> started_;  // the parent's own record of slots used once
};

}  // namespace fcgi
