// Walks an operation through every point where the host could fail it: the
// first run fails the first file operation, the next run the second, and so
// on, until a run completes with no fault reached.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "host/faults.h"
#include "test_support.h"

namespace test {

// One run of `operation` with the n-th file operation failing with `error`:
// what it raised, and how many file operations it reached.
template <typename Operation>
std::pair<std::optional<Raised>, int> run_with_fault(int n, int error, Operation& operation) {
  host::faults::reset();
  host::faults::fail_nth(n, error);
  std::optional<Raised> raised = raised_by(operation);
  const int calls = host::faults::calls();
  host::faults::reset();
  return {std::move(raised), calls};
}

// Runs `operation` with the n-th file operation failing with `error`, for
// n = 1, 2, ...; hands each failure to `check(n, raised)`. Returns the n of
// the run that completed, after checking that it reached no fault.
template <typename Operation, typename Check>
int sweep_faults(int error, Operation&& operation, Check&& check) {
  for (int n = 1;; ++n) {
    if (n >= 1000) {
      ADD_FAILURE() << "an operation that never completes";
      return n;
    }
    auto [raised, calls] = run_with_fault(n, error, operation);
    if (!raised) {
      EXPECT_LT(calls, n) << "a fault at step " << n << " went unnoticed";
      return n;
    }
    check(n, *raised);
  }
}

// As sweep_faults(), for operations that get past some faults by design (a
// name that is taken is drawn again; an owner that may not be kept is not):
// hands every run that reached its fault to `check(n, raised)`, with nothing
// raised when the run completed all the same, and stops at the first run
// that did not reach its fault. Returns that run's n.
template <typename Operation, typename Check>
int sweep_each_fault(int error, Operation&& operation, Check&& check) {
  for (int n = 1;; ++n) {
    if (n >= 1000) {
      ADD_FAILURE() << "an operation that never completes";
      return n;
    }
    auto [raised, calls] = run_with_fault(n, error, operation);
    if (calls < n) {
      EXPECT_FALSE(raised) << "a run without a fault raised " << visible(raised);
      return n;
    }
    check(n, raised);
  }
}

}  // namespace test
