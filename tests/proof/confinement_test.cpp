// The confinement on its own: each case runs in a child process that
// confines itself as the program does at start-up (memo directories
// listed), then goes without the program's own checks (the memo directory
// check and the name checks), so that whatever still stops a file outside
// the allowed directories is the kernel. Files inside
// must still be read, saved and replaced as before. Skipped, saying why,
// where the kernel offers no Landlock.

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "balancete/balancete.h"
#include "host/faults.h"
#include "host/host.h"
#include "memo/allowed_directories.h"
#include "memo/memo.h"
#include "posix/scratch_drives.h"
#include "test_support.h"
#include "tests/support/text_source_text.h"

namespace fs = std::filesystem;
using test::visible;
using tests::text_of;

namespace {

// The fixture's scratch drives, as the cases' calls hand them to the host.
host::Drives drives;

bool kernel_has_landlock() {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0;
}

// What a call did, as one line: "ok <bytes>" or the exception as raised.
std::string outcome_of(const std::function<std::string()>& call) {
  try {
    return "ok " + call();
  } catch (const std::exception& e) {
    return test::type_of(e) + " " + base::message_of(e);
  }
}

// Runs `call` in a child process confined as the program confines itself,
// with the program's own checks off, and returns its outcome.
std::string confined(const std::string& memo_dirs, const std::function<std::string()>& call) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string result = outcome_of([&] {
      memo::confine(drives, memo::AllowedDirectories::trusted(drives, memo_dirs), balancete::kRoot);
      return std::string();
    });
    if (result == "ok ") {
      host::faults::skip_own_checks(true);
      result = outcome_of(call);
    } else {
      result = "confinement failed: " + result;
    }
    ssize_t ignored = ::write(out[1], result.data(), result.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(out[1]);
  std::string result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += " (child ended with status " + std::to_string(status) + ")";
  return result;
}

std::string read_through_host(std::string_view name) {
  host::InputFile file = host::InputFile::open(drives, name);
  std::string bytes;
  for (std::string_view piece = file.read(0); !piece.empty(); piece = file.read(bytes.size())) bytes += piece;
  return bytes;
}

const std::string kDenied = std::strerror(EACCES);

// The program's own check of the memo directories left out: what stops a
// file outside them is the kernel alone.
const memo::AllowedDirectories kAny;

std::string open_denied(const std::string& full) {
  return "OpenError Cannot open file \"" + full + "\". " + kDenied;
}
std::string create_denied(const std::string& full) {
  return "CreateError Cannot create file \"" + full + "\". " + kDenied;
}

// Drive C: with the allowed directory C:\Memos, a directory C:\Other the
// list leaves out, links planted inside C:\Memos (to C:\Other and to /etc),
// a second name C:\Memos\5.rtf for C:\Other\1.rtf, a directory C:\Shared
// that anyone may write, whose loja1 someone replaced by a link to
// C:\Other, and a balance sheet.
class Confinement : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kernel_has_landlock()) GTEST_SKIP() << "this kernel offers no Landlock: nothing to prove here";
    drives = drives_.drives();
    fs::create_directories(drives_.c("Memos"));
    fs::create_directories(drives_.c("Other"));
    fs::create_directories(drives_.c("Zorvan/Zorvan.Net/Balancetes/2024"));
    test::write_file(drives_.c("Memos/1.rtf"), "inside\r\n");
    test::write_file(drives_.c("Other/1.rtf"), "outside\r\n");
    test::write_file(drives_.c("Zorvan/Zorvan.Net/Balancetes/2024/001.xml"), "<sheet/>\r\n");
    fs::create_directory_symlink("../Other", drives_.c("Memos/other"));
    fs::create_directory_symlink("/etc", drives_.c("Memos/etc"));
    fs::create_hard_link(drives_.c("Other/1.rtf"), drives_.c("Memos/5.rtf"));
    fs::create_directories(drives_.c("Shared"));
    ::chmod(drives_.c("Shared").c_str(), 0777);
    fs::create_directory_symlink("../Other", drives_.c("Shared/loja1"));
  }

  // The files of C:\Other and C:\Zorvan, which no case may change.
  std::string untouched() const {
    std::string all;
    for (const fs::path& dir : {drives_.c("Other"), drives_.c("Zorvan/Zorvan.Net/Balancetes/2024")}) {
      for (const std::string& name : test::names_in(dir)) all += name + "=" + test::read_file(dir / name) + ";";
    }
    return all;
  }

  test::ScratchDrives drives_;
};

TEST_F(Confinement, the_kernel_refuses_every_file_outside_the_allowed_directories) {
  const std::string before = untouched();
  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string want;
  };
  const Case cases[] = {
      {"a memo directory outside the list", [] { return text_of(memo::get(drives, kAny, "C:\\Other", "1")); },
       open_denied("C:\\Other\\1.rtf")},
      {"a save into it", [] { memo::set(drives, kAny, "C:\\Other", "1", "x"); return std::string(); },
       create_denied("C:\\Other\\1.rtf")},
      {"a new memo there", [] { memo::set(drives, kAny, "C:\\Other", "2", "x"); return std::string(); },
       create_denied("C:\\Other\\2.rtf")},
      {"a link inside to a directory outside", [] { return text_of(memo::get(drives, kAny, "C:\\Memos\\other", "1")); },
       open_denied("C:\\Memos\\other\\1.rtf")},
      {"a save through that link", [] { memo::set(drives, kAny, "C:\\Memos\\other", "1", "x"); return std::string(); },
       create_denied("C:\\Memos\\other\\1.rtf")},
      {"/etc/passwd through a link inside", [] { return read_through_host("C:\\Memos\\etc\\passwd"); },
       "OpenError Cannot open file \"C:\\Memos\\etc\\passwd\". " + kDenied},
      {"/etc/passwd by its own name", [] { return read_through_host("/etc/passwd"); },
       "OpenError Cannot open file \"/etc/passwd\". " + kDenied},
      // "..." folds to a ".." that the name checks refuse; let through, the
      // system climbs out of C:\Memos with it.
      {"a climbing name the checks would refuse",
       [] { return text_of(memo::get(drives, kAny, "C:\\Memos\\...\\Other", "1")); },
       open_denied("C:\\Memos\\..\\Other\\1.rtf")},
      {"a save with it", [] { memo::set(drives, kAny, "C:\\Memos\\...\\Other", "1", "x"); return std::string(); },
       create_denied("C:\\Memos\\..\\Other\\1.rtf")},
      // A second name inside for a file outside: the kernel's rules follow
      // names, so the file's own count of names is what refuses it.
      {"a second name inside for a file outside", [] { return text_of(memo::get(drives, kAny, "C:\\Memos", "5")); },
       "OpenError Cannot open file \"C:\\Memos\\5.rtf\". " + std::string(std::strerror(EMLINK))},
      {"a save onto it", [] { memo::set(drives, kAny, "C:\\Memos", "5", "x"); return std::string(); },
       "CreateError Cannot create file \"C:\\Memos\\5.rtf\". " + std::string(std::strerror(EMLINK))},
      {"a balance sheet written", [] {
         host::FileReplacement sheet(drives, "C:\\Zorvan\\Zorvan.Net\\Balancetes\\2024\\001.xml");
         sheet.write("x");
         sheet.commit();
         return std::string();
       },
       "CreateError Cannot create file \"C:\\Zorvan\\Zorvan.Net\\Balancetes\\2024\\001.xml\". " + kDenied},
  };
  for (const Case& c : cases) {
    std::string have = confined("C:\\Memos", c.call);
    EXPECT_EQ(have, c.want) << c.what << "\n have " << visible(have) << "\n want " << visible(c.want);
  }
  EXPECT_EQ(untouched(), before) << "a file outside C:\\Memos changed";
}

// A listed directory that someone who may write its parent has replaced
// by a link to a directory outside: it is left out, so the kernel grants
// nothing there, and the link leads nowhere.
TEST_F(Confinement, a_swapped_directory_is_left_out) {
  const std::string before = untouched();
  EXPECT_EQ(confined("C:\\Shared\\loja1", [] { return text_of(memo::get(drives, kAny, "C:\\Shared\\loja1", "1")); }),
            open_denied("C:\\Shared\\loja1\\1.rtf"));
  EXPECT_EQ(confined("C:\\Shared\\loja1",
                     [] { memo::set(drives, kAny, "C:\\Shared\\loja1", "1", "x"); return std::string(); }),
            create_denied("C:\\Shared\\loja1\\1.rtf"));
  EXPECT_EQ(untouched(), before) << "a file outside changed through the swapped directory";
}

TEST_F(Confinement, memos_inside_and_balance_sheets_work_as_before) {
  // The old memo's bits are kept by the save that replaces it, and the save
  // lists the directory and removes a new file a killed save left there two
  // hours ago.
  ::chmod(drives_.c("Memos/1.rtf").c_str(), 0640);
  const fs::path stale = drives_.c("Memos/.1.rtf.0123456789abcdef.tmp");
  test::write_file(stale, "half a memo");
  const timespec two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), two_hours_ago, 0), 0);
  struct Case {
    const char* what;
    std::string memo_dirs;
    std::function<std::string()> call;
    std::string want;
  };
  const Case cases[] = {
      {"a memo read", "C:\\Memos", [] { return text_of(memo::get(drives, kAny, "C:\\Memos", "1")); }, "ok inside\r\n"},
      {"a memo replaced, then read",
       "C:\\Memos",
       [] {
         memo::set(drives, kAny, "C:\\Memos", "1", "new");
         return text_of(memo::get(drives, kAny, "C:\\Memos", "1"));
       },
       "ok new\r\n"},
      {"a new memo, the list in its host form",
       drives_.c("Memos").string(),
       [] {
         memo::set(drives, kAny, "C:\\Memos", "2", "two");
         return text_of(memo::get(drives, kAny, "C:\\Memos", "2"));
       },
       "ok two\r\n"},
      {"a missing directory in the list is left out", "C:\\Missing;C:\\Memos",
       [] { return text_of(memo::get(drives, kAny, "C:\\Memos", "1")); }, "ok new\r\n"},
      {"a balance sheet read", "C:\\Memos",
       [] {
         balancete::Key key;
         key.ano = "2024";
         key.loja = "001";
         std::optional<textfile::TextSource> sheet = balancete::lookup(drives, key);
         return sheet ? text_of(std::move(*sheet)) : "not found";
       },
       "ok <sheet/>\r\n"},
  };
  for (const Case& c : cases) {
    std::string have = confined(c.memo_dirs, c.call);
    EXPECT_EQ(have, c.want) << c.what << "\n have " << visible(have) << "\n want " << visible(c.want);
  }
  struct stat st {};
  ASSERT_EQ(::stat(drives_.c("Memos/1.rtf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(test::names_in(drives_.c("Memos")), (std::set<std::string>{"1.rtf", "2.rtf", "5.rtf", "etc", "other"}))
      << "a save left something beside the memo";
}

}  // namespace
