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
  if (stopped_at_) {
    if (e.phase != Phase::writing) return *stopped_at_;
    return std::min({e.last_taken + settings_.write_timeout, std::max(e.last_taken, *stopped_at_) + kStopPatience,
                     *stopped_at_ + kStopGrace});
  }
  switch (e.phase) {
    case Phase::idle:
      return e.last_byte + settings_.idle_timeout;
    case Phase::params:
      return e.began + settings_.request_timeout;
    case Phase::body:
      return e.last_byte + settings_.request_timeout;
    case Phase::writing:
      return e.last_taken + settings_.write_timeout;
  }
  return e.last_byte;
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
