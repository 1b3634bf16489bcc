// What the POSIX serving files share: the stop request as the signal
// handler records it, the signal mask of every wait, and the fault seam.
// Inside host/ only.
#pragma once

#include <signal.h>


#include "host/posix.h"
#include "host/serving.h"
#include "host/serving_faults.h"

namespace host::detail {

// Whether a test made this call of `call` fail (serving_faults.h); errno is
// then set. Always false outside test builds.
bool call_fails(faults::Call call) noexcept;

// A call a test may make fail: `failed` is what it returns when it fails.
#ifdef ZORVAN_FAULTS
#define SERVING_OP(kind, failed, call) \
  (::host::detail::call_fails(::host::faults::Call::kind) ? (failed) : (call))
#else
#define SERVING_OP(kind, failed, call) (call)
#endif

// Set by the SIGTERM handler that start_serving() installs.
extern volatile sig_atomic_t stop_flag;

// The signal mask every wait of the FastCGI mode lets signals in with: the
// process's mask without SIGTERM.
extern sigset_t waiting_mask;

// Milliseconds from now until `deadline`: 0 when it has passed, at most a
// day.
int milliseconds_until(Clock::time_point deadline) noexcept;

// In a worker just forked from the pool's parent `parent`: has the kernel
// send the worker SIGTERM, a stop request, when the parent dies, and
// answers whether the parent is still there (it may have died between the
// fork and this call, before the request took effect). A Linux call
// (serving_linux.cpp); a POSIX host without one would answer true and leave
// the workers of a dead parent to the service manager.
bool end_with_parent(pid_t parent) noexcept;

}  // namespace host::detail
