// The body budget's rule.

#include "fcgi/body_budget.h"

namespace fcgi {

// Recomputes held_ from the table on each call, so whatever adjust() added since the last measure
// is replaced.
void BodyBudget::measure(const ConnectionTable& table) noexcept {
  held_ = 0;
  bool favoured_lives = false;
  const Entry* oldest = nullptr;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Entry& e = table[i];
    held_ += e.held;
    const bool receiving = e.phase == Phase::params || e.phase == Phase::body;
    // favoured_ is found by address: if it has left the table or stopped receiving, it is dropped
    // below.
    if (&e == favoured_ && receiving) favoured_lives = true;
    if (receiving && (oldest == nullptr || e.began < oldest->began)) oldest = &e;
  }
  if (!favoured_lives) favoured_ = nullptr;
  // A new request is let past only while the budget is spent; a live favoured one stays even when
  // it is not.
  if (spent() && favoured_ == nullptr) favoured_ = oldest;
}

}  // namespace fcgi
