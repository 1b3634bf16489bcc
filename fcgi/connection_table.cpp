// The connection table's rules.

#include "fcgi/connection_table.h"

#include <algorithm>

namespace fcgi {

Entry& ConnectionTable::add(std::unique_ptr<Entry> entry, Clock::time_point now) {
  entry->phase = Phase::idle;
  entry->last_byte = entry->began = entry->last_taken = now;
  entries_.push_back(std::move(entry));
  return *entries_.back();
}

void ConnectionTable::remove(std::size_t i) noexcept { entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i)); }

void ConnectionTable::set_phase(Entry& e, Phase phase, Clock::time_point now) const noexcept {
  if (phase == e.phase) return;
  // A request begins when the connection leaves idle; an answer's patience
  // counts from the moment it has something to write.
  if (e.phase == Phase::idle) e.began = now;
  if (phase == Phase::writing) e.last_taken = now;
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
  for (const auto& e : entries_) next = std::min(next, deadline(*e));
  return next;
}

void ConnectionTable::drop_expired(Clock::time_point now) noexcept {
  std::erase_if(entries_, [&](const std::unique_ptr<Entry>& e) { return deadline(*e) <= now; });
}

std::optional<std::size_t> ConnectionTable::gives_way() const noexcept {
  // A table of one is a host that has one connection at a time (a named
  // pipe's one instance): no other client can arrive while it is taken, and
  // the pipe looks taken by a new client when it is still this one's.
  if (limit_ == 1) return std::nullopt;
  std::optional<std::size_t> idle;
  std::optional<std::size_t> unfinished;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = *entries_[i];
    if (e.phase == Phase::idle) {
      if (!idle || e.last_byte < entries_[*idle]->last_byte) idle = i;
    } else if (e.phase != Phase::writing) {
      if (!unfinished || e.began < entries_[*unfinished]->began) unfinished = i;
    }
  }
  return idle ? idle : unfinished;
}

bool ConnectionTable::make_room() noexcept {
  if (entries_.size() < limit_) return true;
  std::optional<std::size_t> victim = gives_way();
  if (!victim) return false;
  remove(*victim);
  return true;
}

}  // namespace fcgi
