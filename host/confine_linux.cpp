// Confinement on Linux with Landlock: once ZORVAN_MEMO_DIRS names the memo
// directories, the kernel itself holds the process to them, so that a fault
// in the program cannot reach a file the operator did not allow. Written
// against the kernel's own interface: the three system calls, and the
// rights of each ABI version defined here, since the system's header may be
// older than the running kernel.

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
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

// What a memo needs beneath its directory: reading it; a save's new file
// beside it (create, write, and give it the old file's bits, which Landlock
// does not govern); the rename over the old one, which within one directory
// takes creating and removing, never kRefer; listing the directory and
// removing stale temporary files; opening the directory to flush it; and
// truncation (from ABI 3), which a write may need.
std::uint64_t memo_rights(int abi) {
  std::uint64_t rights = kReadFile | kWriteFile | kReadDir | kRemoveFile | kMakeReg;
  if (abi >= 3) rights |= kTruncate;
  return rights;
}

std::string system_message(int code) { return std::strerror(code); }

void say(const std::string& line) noexcept { write_error("ZorvanWebServerMemo: " + line + "\n"); }

// Grants `rights` beneath `directory` (a place on disk). A directory that
// is missing, or not a directory, is left out with a line on standard error
// when `warn`; it grants nothing, so its files stay out of reach.
void allow_beneath(int ruleset, const std::string& directory, std::uint64_t rights, bool warn) {
  int fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (warn) {
      say("the memo directory " + directory + " is left out of the confinement: " + system_message(errno));
    }
    return;
  }
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = fd;
  long rc = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  int code = errno;
  ::close(fd);
  if (rc != 0) throw Error("Cannot confine the process to " + directory + ": " + system_message(code));
}

}  // namespace

void confine(std::string_view readable) {
  const std::string_view allowed = allowed_memo_directories();
  if (allowed.empty()) return;

  // Without it the kernel refuses to confine a process that lacks
  // CAP_SYS_ADMIN; it also keeps any program the process might start from
  // gaining privileges.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    throw Error("Cannot set no-new-privileges: " + system_message(errno));
  }

  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) {
    if (errno == ENOSYS || errno == EOPNOTSUPP) {
      say("this kernel offers no Landlock; the memo directories are held by the program's own check alone");
      return;
    }
    throw Error("Cannot ask the kernel for Landlock: " + system_message(errno));
  }
  // A newer kernel knows more rights; these are the ones this program names.
  const int version = abi > 7 ? 7 : static_cast<int>(abi);

  std::size_t size = 0;
  RulesetAttr attr = handled_by(version, size);
  long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (ruleset < 0) throw Error("Cannot create a Landlock ruleset: " + system_message(errno));
  int fd = static_cast<int>(ruleset);
  try {
    for (std::string_view item : detail::directory_items(allowed)) {
      if (std::optional<std::string> place = detail::place_of(item)) {
        allow_beneath(fd, *place, memo_rights(version), true);
      } else {
        say("the memo directory " + std::string(item) + " lies nowhere on this host and is left out of the confinement");
      }
    }
    // The balance sheets belong to the operator and are often not there at
    // all: a missing root is left out without a word.
    if (std::optional<std::string> place = detail::place_of(readable)) allow_beneath(fd, *place, kReadFile, false);
#if defined(__SANITIZE_ADDRESS__)
    // A sanitizer build's leak check reads the process's own entries in
    // /proc when it exits; the program itself never opens anything there.
    allow_beneath(fd, "/proc", kReadFile | kReadDir, false);
#endif
    if (::syscall(SYS_landlock_restrict_self, fd, 0) != 0) {
      throw Error("Cannot confine the process: " + system_message(errno));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

}  // namespace host
