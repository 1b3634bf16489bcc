// The connection table's rules.

#include "fcgi/connection_table.h"

#include <algorithm>
#include <string>

#include "base/error.h"

namespace fcgi {

namespace {

using Seconds = std::chrono::duration<std::int64_t>;

std::int64_t second_of(Clock::time_point t) noexcept {
  return std::chrono::floor<Seconds>(t.time_since_epoch()).count();
}

}  // namespace

void TakenWindow::add(std::uint64_t bytes, Clock::time_point now) noexcept {
  const std::int64_t second = std::max(second_of(now), newest_);
  // The seconds since the last add took nothing.
  for (std::int64_t s = std::max(newest_ + 1, second - kSeconds + 1); s <= second; ++s) {
    per_second_[slot(s)] = 0;
  }
  newest_ = second;
  per_second_[slot(second)] += bytes;
}

std::uint64_t TakenWindow::sum(Clock::time_point now) const noexcept {
  const std::int64_t second = second_of(now);
  std::uint64_t total = 0;
  for (std::int64_t s = newest_; s > newest_ - kSeconds; --s) {
    if (s <= second && s > second - kSeconds) {
      total += per_second_[slot(s)];
    }
  }
  return total;
}

Entry& ConnectionTable::add(std::unique_ptr<Entry> entry, Clock::time_point now) {
  entry->phase = Phase::idle;
  entry->accepted = entry->last_byte = entry->began = entry->writing_since = entry->last_taken = now;
  entry->taken = TakenWindow();
  entries_.push_back(std::move(entry));
  return *entries_.back();
}

void ConnectionTable::remove(std::size_t i) noexcept { entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i)); }

void ConnectionTable::set_phase(Entry& e, Phase phase, Clock::time_point now) const noexcept {
  if (phase == e.phase) return;
  // A request begins when the connection leaves idle; an answer's patience
  // counts from the moment it has something to write.
  if (e.phase == Phase::idle) e.began = now;
  if (phase == Phase::writing) e.last_taken = e.writing_since = now;
  e.phase = phase;
}

Clock::time_point ConnectionTable::deadline(const Entry& e) const noexcept {
  Clock::time_point due = e.last_byte;
  switch (e.phase) {
    case Phase::idle:
      due = e.last_byte + settings_.idle_timeout;
      break;
    case Phase::params:
      due = e.began + settings_.request_timeout;
      break;
    case Phase::body:
      due = e.last_byte + settings_.request_timeout;
      break;
    case Phase::writing:
      due = e.last_taken + settings_.write_timeout;
      break;
  }
  if (!stopped_at_) return due;
  const Clock::time_point stop = *stopped_at_;
  if (e.phase == Phase::idle) {
    // Its answer went out after the stop (the peer took bytes since): the
    // connection has served its last request, and closes right after it,
    // before the server can pick it again.
    if (e.last_taken >= stop) return stop;
    return std::min(due, stop + kStopIdle);
  }
  // A request still arriving, or an answer going out: as long as it makes
  // progress, within the grace.
  const Clock::time_point progress = e.phase == Phase::writing ? e.last_taken : e.last_byte;
  return std::min({due, std::max(progress, stop) + kStopPatience, stop + kStopGrace});
}

Clock::time_point ConnectionTable::next_deadline(Clock::time_point now) const noexcept {
  Clock::time_point next = now + std::chrono::hours(24);
  bool writers = false;
  for (const auto& e : entries_) {
    next = std::min(next, deadline(*e));
    writers = writers || e->phase == Phase::writing;
  }
  if (writers && settings_.min_send_rate != 0 && !can_take(now)) next = std::min(next, now + std::chrono::seconds(1));
  return next;
}

void ConnectionTable::drop_expired(Clock::time_point now) noexcept {
  std::erase_if(entries_, [&](const std::unique_ptr<Entry>& e) { return deadline(*e) <= now; });
}

std::optional<std::uint64_t> ConnectionTable::crawls(const Entry& e, Clock::time_point now) const noexcept {
  if (e.phase != Phase::writing || settings_.min_send_rate == 0 || now - e.writing_since < kRateGrace) {
    return std::nullopt;
  }
  // The window: the seconds TakenWindow::sum() counts, from the start of
  // the oldest, or from the accept when that came later.
  const Clock::time_point oldest = Clock::time_point(Seconds(second_of(now) - kRateWindow.count() + 1));
  const Clock::time_point from = std::max(e.accepted, std::chrono::time_point_cast<Clock::duration>(oldest));
  const auto ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count()));
  const std::uint64_t rate = e.taken.sum(now) * 1000 / ms;
  if (rate >= settings_.min_send_rate) return std::nullopt;
  return rate;
}

std::optional<std::size_t> ConnectionTable::gives_way(Clock::time_point now) const noexcept {
  // A table of one is a host that has one connection at a time (a named
  // pipe's one instance): no other client can arrive while it is taken, and
  // the pipe looks taken by a new client when it is still this one's.
  if (limit_ == 1) return std::nullopt;
  std::optional<std::size_t> idle;
  std::optional<std::size_t> slowest;
  std::uint64_t slowest_rate = 0;
  std::optional<std::size_t> unfinished;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = *entries_[i];
    if (e.phase == Phase::idle) {
      if (!idle || e.last_byte < entries_[*idle]->last_byte) idle = i;
    } else if (e.phase == Phase::writing) {
      std::optional<std::uint64_t> rate = crawls(e, now);
      if (rate && (!slowest || *rate < slowest_rate)) {
        slowest = i;
        slowest_rate = *rate;
      }
    } else if (!unfinished || e.began < entries_[*unfinished]->began) {
      unfinished = i;
    }
  }
  if (idle) return idle;
  return slowest ? slowest : unfinished;
}

bool ConnectionTable::make_room(Clock::time_point now) noexcept {
  if (entries_.size() < limit_) return true;
  std::optional<std::size_t> victim = gives_way(now);
  if (!victim) return false;
  remove(*victim);
  return true;
}

ConnectionLimit fit_connections(const Settings& settings, std::uint64_t open_files) {
  const std::uint64_t fit =
      open_files > kFilesBesideConnections ? (open_files - kFilesBesideConnections) / kFilesPerConnection : 0;
  const auto needed = [](std::uint64_t connections) {
    return std::to_string(connections * kFilesPerConnection + kFilesBesideConnections);
  };
  if (fit == 0) {
    throw base::Error("The open-files limit (" + std::to_string(open_files) + ") leaves no room for a connection: " +
                      needed(1) + " files are needed for one");
  }
  if (settings.max_connections <= fit) return {settings.max_connections, false};
  if (settings.max_connections_set) {
    throw base::Error("ZORVAN_MAX_CONNECTIONS=" + std::to_string(settings.max_connections) + " needs " +
                      needed(settings.max_connections) + " open files, and the open-files limit is " +
                      std::to_string(open_files) + ": raise the limit (LimitNOFILE=, ulimit -Hn) or set at most " +
                      std::to_string(fit));
  }
  return {static_cast<std::size_t>(fit), true};
}

}  // namespace fcgi
