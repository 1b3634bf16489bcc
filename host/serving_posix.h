// What the POSIX serving files share with each other and with the host
// layer: the stop request as the signal handler records it, the signal mask
// of every wait, and the way a file range is moved to a descriptor. Inside
// host/ only.
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <string_view>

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

// Moves bytes [offset, offset + length) of `file` (descriptor `in`) to
// descriptor `out` (host_posix.cpp): sendfile first, splice where the output
// is a pipe on an older kernel, and a copy through `write_bytes` where
// neither takes it. `wait_for_room` waits until `out` takes more after
// EAGAIN. Returns the number moved: fewer than `length` only when the file
// has become shorter. Throws WriteError when the output fails, ReadError when
// the file cannot be read, and what the two callbacks throw.
std::uint64_t move_range(int out, const InputFile& file, int in, std::uint64_t offset, std::uint64_t length,
                         const std::function<void(std::string_view)>& write_bytes,
                         const std::function<void()>& wait_for_room);

}  // namespace host::detail
