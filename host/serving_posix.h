// What the POSIX serving files share with each other: the stop request as
// the signal handler records it, and the signal mask of every wait. Inside
// host/ only.
#pragma once

#include <signal.h>


#include "host/posix.h"
#include "host/serving.h"

namespace host::detail {

// Set by the SIGTERM handler that start_serving() installs.
extern volatile sig_atomic_t stop_flag;

// The signal mask every wait of the FastCGI mode lets signals in with: the
// process's mask without SIGTERM.
extern sigset_t waiting_mask;

// Milliseconds from now until `deadline`: 0 when it has passed, at most a
// day.
int milliseconds_until(Clock::time_point deadline) noexcept;

}  // namespace host::detail
