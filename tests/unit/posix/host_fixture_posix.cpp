// The host tests' scratch files on POSIX: drive C: is a directory of a
// fresh drives' root, and failures are worded by strerror().

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "host_fixture.h"
#include "scratch_drives.h"

namespace test {

// Owns the scratch drives for as long as the HostFiles that holds it, so every name and path
// resolves inside one fresh root.
struct HostFiles::Host {
  ScratchDrives drives;
};

// host_ is built in the initializer list so that create_files() and path() below can already reach
// the drives.
HostFiles::HostFiles() : host_(std::make_unique<Host>()), root_("C:") {
  create_files();
  ::mkfifo(path("fifo").c_str(), 0666);
}

// Mode 0444 leaves reading to everyone and writing to no one.
void make_read_only(const std::filesystem::path& path) { ::chmod(path.c_str(), 0444); }

HostFiles::~HostFiles() = default;

std::string HostFiles::name(std::string_view below) const { return root_ + "\\" + std::string(below); }

const host::Drives& HostFiles::drives() const { return host_->drives.drives(); }

std::filesystem::path HostFiles::path(std::string_view below) const {
  std::string relative(below);
  // Backslashes become slashes, so "Memos\\1.rtf" is looked up as "Memos/1.rtf" under drive C:.
  for (char& c : relative) c = c == '\\' ? '/' : c;
  return host_->drives.c(relative);
}

std::string reason(Why why) {
  switch (why) {
    case Why::missing_file:
    case Why::missing_directory:
    // A wildcard name fails as a missing file does, with ENOENT's wording.
    case Why::wildcard: return std::strerror(ENOENT);
    case Why::not_a_directory: return std::strerror(ENOTDIR);
    case Why::is_directory: return std::strerror(EISDIR);
    case Why::read_only: return std::strerror(EACCES);
    case Why::invalid_name: return std::strerror(EINVAL);
    case Why::held: return std::strerror(EWOULDBLOCK);
    case Why::link: return std::strerror(ELOOP);
  }
  return {};
}

std::string fault_reason(int error) { return std::strerror(error); }

int process_id() { return static_cast<int>(::getpid()); }

// lutimes dates a link itself rather than its target; with 60 both times are set to a minute
// before now.
void age(const std::filesystem::path& path, int seconds_ago) {
  const timeval now_less{::time(nullptr) - seconds_ago, 0};
  const timeval times[2] = {now_less, now_less};
  if (::lutimes(path.c_str(), times) != 0) ADD_FAILURE() << "cannot date " << path;
}

}  // namespace test
