// What the POSIX host files share with each other: where a name lies on
// disk, the descriptor of a host file, and the waits of a descriptor the
// web server made non-blocking. Inside host/ only.
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/files.h"
#include "host/host.h"

namespace host::detail {

// The current directory, or "/" when it cannot be had.
std::string current_directory();

// A name resolved for the disk: its absolute form for messages, the host
// path to hand to the system, or the error code that stands for a name no
// file can bear.
struct DiskName {
  std::string full;
  std::string path;
  Code error = 0;
};

// The absolute form of `name`, and where it lies on disk: a drive name under
// the root of `drives` (drive letter in lower case), a host name as it is; or
// the error for a name no file can bear (EINVAL for an invalid name, ENOENT
// for a UNC name: no network shares on this host).
DiskName resolve(const Drives& drives, std::string_view name);

inline int fd_of(const File& file) noexcept { return static_cast<int>(file.handle()); }

// The signals a web server sends to end a program, and a terminal to end a
// test run: SIGTERM, SIGINT and SIGHUP.
sigset_t stop_signals() noexcept;

// Waits until a descriptor that was opened non-blocking by the web server
// is ready, so that EAGAIN never ends a read or a write early.
void wait_for(int fd, short events) noexcept;

// Moves bytes [offset, offset + length) of `file` (descriptor `in`) to
// descriptor `out`: sendfile first, splice where the output is a pipe on an
// older kernel, and a copy through `write_bytes` where neither takes it.
// `wait_for_room` waits until `out` takes more after EAGAIN. Returns the
// number moved: fewer than `length` only when the file has become shorter.
// Throws WriteError when the output fails, ReadError when the file cannot
// be read, and what the two callbacks throw.
std::uint64_t move_range(int out, const InputFile& file, int in, std::uint64_t offset, std::uint64_t length,
                         const std::function<void(std::string_view)>& write_bytes,
                         const std::function<void()>& wait_for_room);

}  // namespace host::detail
