// The body budget: how much of unfinished requests (their PARAMS, and their
// bodies as they arrive) one process holds in memory before it stops
// reading from the connections still sending them. Like the connection
// table's rules, it works on the table's entries as the loop keeps them,
// so that it can be checked without a connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fcgi/connection_table.h"

namespace fcgi {

// The bytes of unfinished requests against ZORVAN_BODY_BUDGET. Once they
// reach it, only connections with no request in hand, and the one request
// let past the budget, are read from: the oldest begun, so that a body of
// any size is still received, one at a time. The others are read from
// again as soon as a request is handled and frees its share.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t budget) noexcept : budget_(budget) {}

  // Sums up what the entries of `table` hold now (Entry::held); when the
  // budget is spent and no request has been let past it, or the one let
  // past has stopped receiving (handled, or gone), lets past the one whose
  // request began the longest ago among those receiving.
  void measure(const ConnectionTable& table) noexcept;

  // What a connection's request took or let go of since the last measure:
  // it held `before` bytes and holds `after`.
  void adjust(std::size_t before, std::size_t after) noexcept { held_ = held_ - before + after; }

  // Whether what is held has reached the budget.
  bool spent() const noexcept { return held_ >= budget_; }

  // Whether connection `e` is read from now: one with no request in hand
  // always; one receiving a request while the budget is not spent, or when
  // it is the request let past it.
  bool may_read(const Entry& e) const noexcept { return e.phase == Phase::idle || !spent() || &e == favoured_; }

 private:
  std::uint64_t budget_;
  std::uint64_t held_ = 0;
  const Entry* favoured_ = nullptr;  // the request let past the budget
};

}  // namespace fcgi
