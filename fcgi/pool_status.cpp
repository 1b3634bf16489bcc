// The pool's figures in shared memory. Each counter is written by one
// process only (a worker into its slot, the parent into the pool's header),
// so relaxed atomic adds suffice; a reader sums the slots. When a worker
// ends, the parent folds its slot into the retired slot under a sequence
// number, and a reader that saw the number change reads again, so that a
// sum never counts a worker twice nor drops it for a moment.

#include "fcgi/pool_status.h"

#include <atomic>
#include <charconv>
#include <new>
#include <utility>

#include "cgi/web_module.h"

namespace fcgi {

namespace {

// The bounds of the request-time histogram, in microseconds and as the
// page writes them (seconds): from what a small memo costs to what only a
// stalled disk or a huge balance sheet takes.
constexpr std::uint64_t kBounds[] = {1'000, 5'000, 10'000, 25'000, 50'000, 100'000, 250'000,
                                     500'000, 1'000'000, 2'500'000, 5'000'000, 10'000'000};
constexpr const char* kBoundTexts[] = {"0.001", "0.005", "0.01", "0.025", "0.05", "0.1",
                                       "0.25", "0.5", "1", "2.5", "5", "10"};
constexpr std::size_t kBuckets = std::size(kBounds) + 1;  // the last: above every bound
constexpr std::size_t kLabels = PoolStatus::kMaxActions + 1;  // the last: "none"
constexpr const char* kOutcomes[] = {"ok", "failed", "unsent"};
constexpr std::size_t kOutcomeCount = std::size(kOutcomes);

void add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) noexcept {
  counter.fetch_add(n, std::memory_order_relaxed);
}

std::uint64_t get(const std::atomic<std::uint64_t>& counter) noexcept {
  return counter.load(std::memory_order_relaxed);
}

std::int64_t get(const std::atomic<std::int64_t>& gauge) noexcept { return gauge.load(std::memory_order_relaxed); }

std::int64_t nanoseconds(host::Clock::time_point t) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

struct PoolStatus::Slot {
  // Counters: only grow while the slot's worker lives; folded when it ends.
  std::atomic<std::uint64_t> requests[kLabels][kOutcomeCount];
  std::atomic<std::uint64_t> buckets[kBuckets];
  std::atomic<std::uint64_t> microseconds;
  std::atomic<std::uint64_t> slow;
  std::atomic<std::uint64_t> accepted;
  // Gauges: what the worker holds now; gone with it.
  std::atomic<std::int64_t> open;
  std::atomic<std::int64_t> in_flight;
  std::atomic<std::int64_t> body_bytes;
  std::atomic<std::int64_t> heartbeat;  // steady clock, nanoseconds
};

// The shared memory holds the page, then one slot per worker, then the
// retired slot: what the workers that ended had counted.
struct PoolStatus::Page {
  std::atomic<std::uint64_t> sequence;  // odd while a slot is folded
  std::atomic<std::uint64_t> restarts;
  std::atomic<std::int64_t> workers;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free,
              "counters shared between processes must not hide a lock");

PoolStatus::PoolStatus(unsigned workers, std::vector<ActionLabel> actions, std::size_t connection_limit)
    : workers_(workers == 0 ? 1 : workers), connection_limit_(connection_limit), actions_(std::move(actions)), started_(workers_, false) {
  if (actions_.size() > kMaxActions) actions_.resize(kMaxActions);
  static_assert(sizeof(Page) % alignof(Slot) == 0);
  std::size_t bytes = sizeof(Page) + (workers_ + 1) * sizeof(Slot);
  // Zeroed memory is every counter at zero; constructing the objects in it
  // makes that so for the language too.
  auto* memory = static_cast<unsigned char*>(host::shared_memory(bytes));
  page_ = new (memory) Page{};
  slots_ = reinterpret_cast<Slot*>(memory + sizeof(Page));
  for (unsigned i = 0; i <= workers_; ++i) new (&slots_[i]) Slot{};
  page_->workers.store(workers == 0 ? 1 : 0, std::memory_order_relaxed);
}

PoolStatus::Slot& PoolStatus::own() const noexcept { return slots_[slot_]; }

void PoolStatus::use_slot(unsigned slot) noexcept { slot_ = slot < workers_ ? slot : 0; }
void PoolStatus::connection_opened() noexcept {
  add(own().accepted);
  own().open.fetch_add(1, std::memory_order_relaxed);
}
void PoolStatus::connection_closed() noexcept { own().open.fetch_sub(1, std::memory_order_relaxed); }
void PoolStatus::answer_started() noexcept { own().in_flight.fetch_add(1, std::memory_order_relaxed); }
void PoolStatus::answer_ended() noexcept { own().in_flight.fetch_sub(1, std::memory_order_relaxed); }
void PoolStatus::body_bytes_held(std::int64_t change) noexcept {
  own().body_bytes.fetch_add(change, std::memory_order_relaxed);
}

void PoolStatus::request_handled(std::string_view path_info, Outcome outcome, host::Clock::duration took,
                                 bool slow) noexcept {
  std::size_t label = label_index(path_info);
  auto us = static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count(), 0));
  std::size_t bucket = 0;
  while (bucket < std::size(kBounds) && us > kBounds[bucket]) ++bucket;
  Slot& s = own();
  add(s.requests[label][static_cast<std::size_t>(outcome)]);
  add(s.buckets[bucket]);
  add(s.microseconds, us);
  if (slow) add(s.slow);
}

std::size_t PoolStatus::label_index(std::string_view path_info) const noexcept {
  for (std::size_t i = 0; i < actions_.size(); ++i) {
    if (cgi::path_matches(actions_[i].path_info, path_info)) return i;
  }
  return kLabels - 1;
}

std::string_view PoolStatus::label_of(std::string_view path_info) const noexcept {
  std::size_t i = label_index(path_info);
  return i < actions_.size() ? std::string_view(actions_[i].name) : "none";
}

void PoolStatus::heartbeat(host::Clock::time_point now) noexcept {
  own().heartbeat.store(nanoseconds(now), std::memory_order_relaxed);
}

void PoolStatus::worker_started(unsigned slot) noexcept {
  if (slot >= workers_) return;
  if (started_[slot]) add(page_->restarts);
  started_[slot] = true;
  // A worker that has not looped yet counts as alive from its start.
  slots_[slot].heartbeat.store(nanoseconds(host::Clock::now()), std::memory_order_relaxed);
  page_->workers.fetch_add(1, std::memory_order_relaxed);
}

void PoolStatus::worker_ended(unsigned slot) noexcept {
  if (slot >= workers_) return;
  Slot& gone = slots_[slot];
  Slot& retired = slots_[workers_];
  page_->sequence.fetch_add(1, std::memory_order_seq_cst);
  auto move = [](std::atomic<std::uint64_t>& from, std::atomic<std::uint64_t>& to) {
    to.fetch_add(from.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  };
  for (std::size_t l = 0; l < kLabels; ++l) {
    for (std::size_t o = 0; o < kOutcomeCount; ++o) move(gone.requests[l][o], retired.requests[l][o]);
  }
  for (std::size_t b = 0; b < kBuckets; ++b) move(gone.buckets[b], retired.buckets[b]);
  move(gone.microseconds, retired.microseconds);
  move(gone.slow, retired.slow);
  move(gone.accepted, retired.accepted);
  gone.open.store(0, std::memory_order_relaxed);
  gone.in_flight.store(0, std::memory_order_relaxed);
  gone.body_bytes.store(0, std::memory_order_relaxed);
  page_->sequence.fetch_add(1, std::memory_order_seq_cst);
  page_->workers.fetch_sub(1, std::memory_order_relaxed);
}

host::Clock::time_point PoolStatus::last_heartbeat(unsigned slot) const noexcept {
  std::int64_t ns = slot < workers_ ? get(slots_[slot].heartbeat) : 0;
  return host::Clock::time_point(std::chrono::duration_cast<host::Clock::duration>(std::chrono::nanoseconds(ns)));
}

std::string PoolStatus::render() const {
  struct Sums {
    std::uint64_t requests[kLabels][kOutcomeCount] = {};
    std::uint64_t buckets[kBuckets] = {};
    std::uint64_t microseconds = 0, slow = 0, accepted = 0, restarts = 0;
    std::int64_t open = 0, in_flight = 0, body_bytes = 0, workers = 0;
  } sum;
  // A fold in progress, or one that happened while the slots were read,
  // means reading them again; a parent stopped part-way through a fold
  // (it would be killed with its pool) does not hold the reader for ever.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::uint64_t before = page_->sequence.load(std::memory_order_seq_cst);
    if (before % 2 != 0) continue;
    sum = Sums{};
    for (unsigned i = 0; i <= workers_; ++i) {
      const Slot& s = slots_[i];
      for (std::size_t l = 0; l < kLabels; ++l) {
        for (std::size_t o = 0; o < kOutcomeCount; ++o) sum.requests[l][o] += get(s.requests[l][o]);
      }
      for (std::size_t b = 0; b < kBuckets; ++b) sum.buckets[b] += get(s.buckets[b]);
      sum.microseconds += get(s.microseconds);
      sum.slow += get(s.slow);
      sum.accepted += get(s.accepted);
      sum.open += get(s.open);
      sum.in_flight += get(s.in_flight);
      sum.body_bytes += get(s.body_bytes);
    }
    sum.restarts = get(page_->restarts);
    sum.workers = get(page_->workers);
    if (page_->sequence.load(std::memory_order_seq_cst) == before) break;
  }

  std::string out;
  auto number = [&out](auto n) {
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, n).ptr);
  };
  auto head = [&out](std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP zorvan_").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE zorvan_").append(name).append(" ").append(type).append("\n");
  };
  auto figure = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
    head(name, type, help);
    out.append("zorvan_").append(name).append(" ");
    number(value);
    out.append("\n");
  };
  figure("workers", "gauge", "Worker processes serving (1 for a process serving alone).", sum.workers);
  figure("worker_restarts_total", "counter", "Worker processes started in place of one that ended.", sum.restarts);
  figure("connections_accepted_total", "counter", "Connections accepted from the web server.", sum.accepted);
  figure("connections_open", "gauge", "Connections from the web server kept open now.", sum.open);
  figure("connections_limit", "gauge",
         "The most connections the pool keeps open at once: ZORVAN_MAX_CONNECTIONS for each worker serving.",
         sum.workers * static_cast<std::int64_t>(connection_limit_));
  figure("answers_in_flight", "gauge", "Answers being sent now.", sum.in_flight);
  figure("body_bytes_held", "gauge", "Bytes of request bodies held in memory while they arrive.", sum.body_bytes);
  figure("slow_requests_total", "counter", "Requests whose handling took longer than ZORVAN_SLOW_REQUEST.", sum.slow);

  head("requests_total", "counter", "Requests handled, by action and outcome.");
  for (std::size_t l = 0; l < kLabels; ++l) {
    if (l < kLabels - 1 && l >= actions_.size()) continue;
    std::string_view action = l < actions_.size() ? std::string_view(actions_[l].name) : "none";
    for (std::size_t o = 0; o < kOutcomeCount; ++o) {
      out.append("zorvan_requests_total{action=\"").append(action).append("\",outcome=\"");
      out.append(kOutcomes[o]).append("\"} ");
      number(sum.requests[l][o]);
      out.append("\n");
    }
  }

  head("request_duration_seconds", "histogram", "Time taken to handle a request.");
  std::uint64_t running = 0;
  for (std::size_t b = 0; b < kBuckets; ++b) {
    running += sum.buckets[b];
    out.append("zorvan_request_duration_seconds_bucket{le=\"");
    out.append(b < std::size(kBoundTexts) ? kBoundTexts[b] : "+Inf").append("\"} ");
    number(running);
    out.append("\n");
  }
  out.append("zorvan_request_duration_seconds_sum ");
  number(sum.microseconds / 1'000'000);
  char fraction[8];
  std::uint64_t rest = sum.microseconds % 1'000'000;
  for (int i = 5; i >= 0; --i, rest /= 10) fraction[i] = static_cast<char>('0' + rest % 10);
  out.append(".").append(fraction, 6).append("\n");
  out.append("zorvan_request_duration_seconds_count ");
  number(running);
  out.append("\n");
  return out;
}

}  // namespace fcgi
