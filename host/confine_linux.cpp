// Confinement on Linux with Landlock: the kernel itself holds the process to
// the directories it was given, so that a fault in the program cannot reach
// a file outside them. Written against the kernel's own interface: the three
// system calls, and the rights of each ABI version defined here, since the
// system's header may be older than the running kernel.

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/system.h"

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

namespace host {

namespace {

// File system rights, with the ABI version that brought each.
constexpr std::uint64_t kWriteFile = 1ULL << 1;    // 1
constexpr std::uint64_t kReadFile = 1ULL << 2;     // 1
constexpr std::uint64_t kReadDir = 1ULL << 3;      // 1
constexpr std::uint64_t kRemoveFile = 1ULL << 5;   // 1
constexpr std::uint64_t kMakeReg = 1ULL << 8;      // 1
constexpr std::uint64_t kAllOfAbi1 = (1ULL << 13) - 1;  // execute .. make_sym
constexpr std::uint64_t kRefer = 1ULL << 13;       // 2: link or rename into another directory
constexpr std::uint64_t kTruncate = 1ULL << 14;    // 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15;    // 5
// Network rights (ABI 4) and scopes (ABI 6).
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

// The ruleset as the kernel reads it: it takes the size given, so an older
// kernel is handed only the fields it knows.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

// The rights the process gives up, everywhere but where a rule grants them
// back: every file system right the running kernel knows, TCP binding and
// connecting (the program never does either: its listener is handed to it),
// and, within the scopes, signals and abstract Unix sockets outside its own
// domain. `size` is the part of the ruleset that ABI version reads.
RulesetAttr handled_by(int abi, std::size_t& size) {
  RulesetAttr attr;
  attr.handled_access_fs = kAllOfAbi1;
  size = sizeof attr.handled_access_fs;
  if (abi >= 2) attr.handled_access_fs |= kRefer;
  if (abi >= 3) attr.handled_access_fs |= kTruncate;
  if (abi >= 4) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    size += sizeof attr.handled_access_net;
  }
  if (abi >= 5) attr.handled_access_fs |= kIoctlDev;
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size += sizeof attr.scoped;
  }
  return attr;
}

// What a save needs beneath its directory: reading the file; its new file
// beside it (create, write, and give it the old file's bits, which Landlock
// does not govern); the rename over the old one, which within one directory
// takes creating and removing, never kRefer; listing the directory and
// removing stale temporary files; opening the directory to flush it; and
// truncation (from ABI 3), which a write may need.
std::uint64_t read_write_rights(int abi) {
  std::uint64_t rights = kReadFile | kWriteFile | kReadDir | kRemoveFile | kMakeReg;
  if (abi >= 3) rights |= kTruncate;
  return rights;
}

// The Landlock ABI version the running kernel offers: the probe both
// confine() and landlock_version() make. Below 0, with errno set, when it
// offers none (ENOSYS, EOPNOTSUPP) or the question fails.
long landlock_abi() noexcept {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
}

// Grants `rights` beneath `place`. A place that cannot be opened (missing,
// not a directory) grants nothing, so that its files stay out of reach;
// the answer is then the system's code for why.
int allow_beneath(int ruleset, const std::string& place, std::uint64_t rights) {
  int fd = ::open(place.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = fd;
  long rc = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  int code = errno;
  ::close(fd);
  if (rc != 0) throw base::Error("Cannot confine the process to " + place + ": " + detail::system_text(code));
  return 0;
}

// Grants `rights` beneath each of `directories`, and notes in `confined`
// each one left out.
void allow_all(const Drives& drives, int ruleset, const std::vector<std::string>& directories, std::uint64_t rights,
               bool read_only, Confined& confined) {
  for (const std::string& directory : directories) {
    LeftOut left_out{directory, {}, {}, read_only};
    if (std::optional<std::string> place = detail::place_of(drives, directory)) {
      const int code = allow_beneath(ruleset, *place, rights);
      if (code == 0) continue;
      left_out.place = std::move(*place);
      left_out.reason = detail::system_text(code);
    }
    confined.left_out.push_back(std::move(left_out));
  }
}

}  // namespace

Confined confine(const Drives& drives, const Confinement& rules) {
  // Without it the kernel refuses to confine a process that lacks
  // CAP_SYS_ADMIN; it also keeps any program the process might start from
  // gaining privileges.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    throw base::Error("Cannot set no-new-privileges: " + detail::system_text(errno));
  }

  Confined confined;
  const long abi = landlock_abi();
  if (abi < 0) {
    if (errno == ENOSYS || errno == EOPNOTSUPP) {
      confined.held = Confined::Held::not_this_kernel;
      confined.why_not = "this kernel offers no Landlock";
      return confined;
    }
    throw base::Error("Cannot ask the kernel for Landlock: " + detail::system_text(errno));
  }
  // A newer kernel knows more rights; these are the ones this program names.
  const int version = abi > 7 ? 7 : static_cast<int>(abi);

  std::size_t size = 0;
  RulesetAttr attr = handled_by(version, size);
  long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (ruleset < 0) throw base::Error("Cannot create a Landlock ruleset: " + detail::system_text(errno));
  int fd = static_cast<int>(ruleset);
  try {
    allow_all(drives, fd, rules.read_write, read_write_rights(version), false, confined);
    allow_all(drives, fd, rules.read_only, kReadFile, true, confined);
#if defined(__SANITIZE_ADDRESS__)
    // A sanitizer build's leak check reads the process's own entries in
    // /proc when it exits; the program itself never opens anything there.
    allow_beneath(fd, "/proc", kReadFile | kReadDir);
#endif
    if (::syscall(SYS_landlock_restrict_self, fd, 0) != 0) {
      throw base::Error("Cannot confine the process: " + detail::system_text(errno));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return confined;
}

int landlock_version() noexcept {
  const long abi = landlock_abi();
  return abi > 0 ? static_cast<int>(abi) : 0;
}

}  // namespace host
