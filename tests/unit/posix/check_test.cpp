// The configuration check against a table of configurations, good and bad:
// the lines it prints for each and its exit code. Drive C: is a scratch
// directory; the kernel's Landlock is the table's to choose.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/check.h"
#include "scratch_drives.h"
#include "test_support.h"

namespace {

// Gives check_configuration an environment read from a map alone, not from the process's own.
class Env final : public cgi::Environment {
 public:
  explicit Env(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  std::string_view get(std::string_view name) const override {
    auto it = vars_.find(std::string(name));
    // A name not in the map reads as an empty view. A found value is viewed in the map, so it
    // stays valid while this Env lives.
    return it == vars_.end() ? std::string_view() : std::string_view(it->second);
  }

 private:
  std::map<std::string, std::string> vars_;
};

// Plain functions with the signature of the Case fields, so each row picks the Landlock version
// and open-files limit the check sees.
int landlock_4() noexcept { return 4; }
int no_landlock() noexcept { return 0; }
std::uint64_t files_65536() noexcept { return 65536; }
std::uint64_t files_4096() noexcept { return 4096; }
std::uint64_t files_1024() noexcept { return 1024; }

// Each case runs the check and passes if the exit code matches and each listed line appears whole
// in the output, whatever else is printed.
TEST(Check, configurations_good_and_bad) {
  test::ScratchDrives drives;
  // Expected error lines embed this host path, since a drive letter maps below it: "C:/Nada" is
  // reported as root + "/c/Nada".
  const std::string root = drives.root().string();
  std::filesystem::create_directories(drives.c("Memos"));
  std::filesystem::create_directories(drives.c("Zorvan/Zorvan.Net/Balancetes"));
  // A directory any local user could replace: its parent is writable by
  // all, without the sticky bit.
  std::filesystem::create_directories(drives.c("Open/Memos"));
  ::chmod(drives.c("Open").c_str(), 0777);

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    int (*landlock)() noexcept;
    int exit_code;
    std::vector<std::string> lines;  // each one among the output's lines
    // A limit of 65536 unless a case names another.
    std::uint64_t (*open_files)() noexcept = &files_65536;
  };
  // The connection figures agree with two open files per connection plus 32. 2033 needs 4098, so
  // 2032 is the most that fits a limit of 4096, and a limit of 1024 lowers the default 1024 to
  // 496.
  const Case cases[] = {
      {"nothing set but the drives", {}, &landlock_4, 0,
       {"connections per process: 1024 (open-files limit 65536): ok", "drive C: C:\\: ok",
        "balance sheets: C:\\Zorvan\\Zorvan.Net\\Balancetes\\: ok",
        "Landlock: version 4: not used: ZORVAN_MEMO_DIRS is unset", "the configuration is ok"}},
      {"a pool with its memo directory", {{"ZORVAN_MEMO_DIRS", "C:/Memos"}, {"ZORVAN_WORKERS", "4"},
        {"ZORVAN_IDLE_TIMEOUT", "0.5"}, {"ZORVAN_STATUS_PATH", "/zorvan/status"}}, &landlock_4, 0,
       {"ZORVAN_MEMO_DIRS: C:/Memos: ok", "ZORVAN_WORKERS: 4: ok", "ZORVAN_IDLE_TIMEOUT: 0.5: ok",
        "ZORVAN_STATUS_PATH: /zorvan/status: ok", "memo directory: C:/Memos: ok", "Landlock: version 4: ok"}},
      {"a missing memo directory", {{"ZORVAN_MEMO_DIRS", "C:/Memos;C:/Nada"}}, &landlock_4, 1,
       {"memo directory: C:/Memos: ok", "memo directory: C:/Nada: " + root + "/c/Nada: No such file or directory",
        "the configuration has 1 problem"}},
      {"an untrusted memo directory", {{"ZORVAN_MEMO_DIRS", "C:/Open/Memos"}}, &landlock_4, 1,
       {"the configuration has 1 problem"}},
      {"bad numbers", {{"ZORVAN_WORKERS", "0"}, {"ZORVAN_WRITE_TIMEOUT", "soon"}, {"ZORVAN_SLOW_REQUEST", "-1"}},
       &landlock_4, 1,
       {"ZORVAN_WORKERS: 0: is not a whole number from 1 to 256",
        "ZORVAN_WRITE_TIMEOUT: soon: is not a number of seconds from 0.001 to 86400",
        "ZORVAN_SLOW_REQUEST: -1: is not a number of seconds from 0.001 to 86400", "the configuration has 3 problems"}},
      {"trusted origins, one of them no origin",
       {{"ZORVAN_TRUSTED_ORIGINS", "https://intranet.example;intranet.example"}}, &landlock_4, 1,
       {"ZORVAN_TRUSTED_ORIGINS: https://intranet.example;intranet.example: \"intranet.example\" is not an origin "
        "(scheme://host or scheme://host:port)"}},
      {"trusted origins", {{"ZORVAN_TRUSTED_ORIGINS", "https://intranet.example"}}, &landlock_4, 0,
       {"ZORVAN_TRUSTED_ORIGINS: https://intranet.example: ok"}},
      {"a status path that is no path", {{"ZORVAN_STATUS_PATH", "status"}}, &landlock_4, 1,
       {"ZORVAN_STATUS_PATH: status: does not begin with /"}},
      {"memo directories on a kernel without Landlock", {{"ZORVAN_MEMO_DIRS", "C:/Memos"}}, &no_landlock, 1,
       {"Landlock: none: this kernel offers none: the memo directories would be held by the program's own check "
        "alone"}},
      {"no memo directories on a kernel without Landlock", {}, &no_landlock, 0,
       {"Landlock: none: not used: ZORVAN_MEMO_DIRS is unset"}},
      {"a drives root that is not absolute", {{"ZORVAN_DRIVES", "srv/zorvan"}}, &landlock_4, 1,
       {"ZORVAN_DRIVES: srv/zorvan: is not an absolute path (one that begins with /)"}},
      {"a trusted origin with a colon and no port", {{"ZORVAN_TRUSTED_ORIGINS", "https://x:"}}, &landlock_4, 1,
       {"ZORVAN_TRUSTED_ORIGINS: https://x:: \"https://x:\" is not an origin (scheme://host or scheme://host:port)",
        "the configuration has 1 problem"}},
      {"a connection limit that fits", {{"ZORVAN_MAX_CONNECTIONS", "2032"}, {"ZORVAN_MIN_SEND_RATE", "64K"}},
       &landlock_4, 0,
       {"ZORVAN_MAX_CONNECTIONS: 2032: ok", "ZORVAN_MIN_SEND_RATE: 64K: ok",
        "connections per process: 2032 (open-files limit 4096): ok"},
       &files_4096},
      {"a connection limit the open files cannot hold", {{"ZORVAN_MAX_CONNECTIONS", "2033"}}, &landlock_4, 1,
       {"ZORVAN_MAX_CONNECTIONS: 2033: ok",
        "connections per process: 2033 (open-files limit 4096): ZORVAN_MAX_CONNECTIONS=2033 needs 4098 open files, "
        "and the open-files limit is 4096: raise the limit (LimitNOFILE=, ulimit -Hn) or set at most 2032",
        "the configuration has 1 problem"},
       &files_4096},
      {"the default limit lowered to fit", {}, &landlock_4, 0,
       {"connections per process: 496 (open-files limit 1024): lowered from 1024 to what the open-files limit "
        "leaves room for"},
       &files_1024},
      {"a send rate that is no rate", {{"ZORVAN_MIN_SEND_RATE", "fast"}}, &landlock_4, 1,
       {"ZORVAN_MIN_SEND_RATE: fast: is not a number of bytes from 0 to 1G"}},
      {"drives that are not there", {{"ZORVAN_DRIVES", root + "/nada"}}, &landlock_4, 1,
       {"drive C: C:\\: " + root + "/nada/c: No such file or directory",
        "balance sheets: C:\\Zorvan\\Zorvan.Net\\Balancetes\\: " + root +
            "/nada/c/Zorvan/Zorvan.Net/Balancetes: No such file or directory (every balance sheet is answered as "
            "not found)"}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env = c.env;
    // emplace never overwrites, so a case that sets ZORVAN_DRIVES itself keeps its own value.
    env.emplace("ZORVAN_DRIVES", root);
    // The Env temporary lives until the end of this statement, which covers the whole check.
    app::CheckResult result = app::check_configuration(Env(env), {c.landlock, c.open_files});
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << "\n" << result.out;
    for (const std::string& line : c.lines) {
      // Prefixing the output with a line break and searching for the line between two breaks
      // matches whole lines only. A line that is part of a longer one does not count, and the last
      // line must end in a break.
      EXPECT_NE(("\n" + result.out).find("\n" + line + "\n"), std::string::npos)
          << c.name << ": no line\n  " << line << "\nin\n" << result.out;
    }
  }
}

}  // namespace
