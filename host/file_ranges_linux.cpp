// File ranges on Linux: the kernel moves a file's bytes to the output
// (sendfile, or splice into a pipe) where the output allows it.

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "host/host.h"
#include "host/posix.h"

namespace host {

namespace {

// How a file range reaches a descriptor: sendfile first (any output since
// Linux 2.6.33, a pipe since 5.12), splice where the output is a pipe on an
// older kernel, and a copy through the program where neither takes it (an
// output opened for appending, a file system without splice).
enum class Mover { sendfile, splice, copy };

}  // namespace

std::uint64_t detail::move_range(int out, const InputFile& file, int in, std::uint64_t offset, std::uint64_t length,
                                 const std::function<void(std::string_view)>& write_bytes,
                                 const std::function<void()>& wait_for_room) {
  std::uint64_t done = 0;
  Mover mover = Mover::sendfile;
  while (done < length) {
    if (mover == Mover::copy) return done + copy_range(file, offset + done, length - done, write_bytes);
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, 1u << 30));
    off_t at = static_cast<off_t>(offset + done);
    ssize_t n = mover == Mover::sendfile ? ::sendfile(out, in, &at, want)
                                         : ::splice(in, &at, out, nullptr, want, SPLICE_F_MORE);
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) break;  // the file ends here: it has become shorter
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_for_room();
      continue;
    }
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      struct stat st {};
      bool pipe = ::fstat(out, &st) == 0 && S_ISFIFO(st.st_mode);
      mover = (mover == Mover::sendfile && pipe) ? Mover::splice : Mover::copy;
      continue;
    }
    if (errno == EIO) throw base::ReadError();
    throw base::WriteError();
  }
  return done;
}

std::uint64_t write_file_to_output(const InputFile& file, std::uint64_t offset, std::uint64_t length) {
  return detail::move_range(
      1, file, detail::fd_of(file.state_->file), offset, length, [](std::string_view bytes) { write_output(bytes); },
      [] { detail::wait_for(1, POLLOUT); });
}

}  // namespace host
