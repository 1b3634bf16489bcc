// Customer memos on the POSIX host: storing and reading a memo, the
// failures, and a request without a memo directory.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "memo/memo.h"
#include "scratch_drives.h"
#include "test_support.h"
#include "tests/support/text_source_text.h"

using namespace std::literals;
using test::visible;

namespace {

// No memo directories listed: any directory.
const memo::AllowedDirectories kAny;

}  // namespace

// Exercises memo::set and memo::get on scratch drive C:, where kAny lists no directories and so
// lets every directory through. The memo file is the directory, a backslash, the key without the
// separators of "7.8/9-0", and .rtf. set writes lines ending in CR LF over any longer file, and
// get returns that same text. Failures are compared as test::Raised values whose messages give the
// name in drive form. An empty directory raises NoDirectoryError before any file is touched, and a
// listed AllowedDirectories refuses other directories with EACCES's message.
TEST(Memo, set_stores_lines_with_crlf_and_get_returns_them) {
  struct Case {
    std::string_view path;
    std::string_view cnpj;
    std::string_view memo;
    std::string file;  // below drive C:
    std::string_view bytes;
  };
  // A lone LF or CR each becomes CR LF and the last line gains one; a NUL ends the text, so "a\0b"
  // stores only "a\r\n"; an empty memo stores no bytes; an empty key still names ".rtf"; and
  // "Sub." loses its trailing dot.
  const Case cases[] = {
      {"C:\\Memos", "7.8/9-0", "Pago", "Memos/7890.rtf", "Pago\r\n"},
      {"C:\\Memos", "7890", "abc", "Memos/7890.rtf", "abc\r\n"},
      {"C:\\Memos\\", "7890", "a\nb", "Memos/7890.rtf", "a\r\nb\r\n"},
      {"C:/Memos/", "7890", "a\r\nb\r\n", "Memos/7890.rtf", "a\r\nb\r\n"},
      {"c:\\Memos", "7890", "x\ry", "Memos/7890.rtf", "x\r\ny\r\n"},
      {"C:\\Memos", "7890", "", "Memos/7890.rtf", ""},
      {"C:\\Memos", "7890", "a\0b"sv, "Memos/7890.rtf", "a\r\n"},
      {"C:\\Memos", "7890", "\xE7\xF5\x1a", "Memos/7890.rtf", "\xE7\xF5\x1a\r\n"},
      {"C:\\Memos", "", "no key", "Memos/.rtf", "no key\r\n"},
      {"C:\\Memos\\Sub.", "1", "x", "Memos/Sub/1.rtf", "x\r\n"},
  };
  for (const Case& c : cases) {
    test::ScratchDrives drives;
    // Sub is there for the "Sub." case, and the longer old memo shows that set truncates instead
    // of writing over the start.
    std::filesystem::create_directories(drives.c("Memos/Sub"));
    test::write_file(drives.c("Memos/7890.rtf"), "old memo that is longer\r\n");
    std::optional<test::Raised> raised =
        test::raised_by([&] { memo::set(drives.drives(), kAny, c.path, c.cnpj, c.memo); });
    std::string stored = test::read_file(drives.c(c.file));
    std::string got;
    // get runs only after a set that raised nothing, so a failed set is what gets reported.
    if (!raised) {
      raised = test::raised_by([&] { got = tests::text_of(memo::get(drives.drives(), kAny, c.path, c.cnpj)); });
    }
    EXPECT_TRUE(!raised && stored == c.bytes && got == c.bytes)
        << "input " << visible(c.path) << " " << visible(c.cnpj) << " " << visible(c.memo) << "\n have "
        << visible(raised) << " " << c.file << " " << visible(stored) << " get " << visible(got) << "\n want "
        << c.file << " " << visible(c.bytes);
  }
}

// The link 9.rtf points out of Memos at secret, and the checks after the loop show that no case
// followed it.
TEST(Memo, failures_carry_the_absolute_file_name) {
  test::ScratchDrives drives;
  std::filesystem::create_directories(drives.c("Memos"));
  test::write_file(drives.c("secret"), "secret\n");
  std::filesystem::create_symlink("../secret", drives.c("Memos/9.rtf"));
  struct Case {
    bool set;
    std::string_view path;
    std::string_view cnpj;
    test::Raised raised;
  };
  // Each message names the file in drive form with backslashes, even when "/" or a trailing "."
  // was given. An embedded NUL gives EINVAL's message and the name keeps the NUL. A memo that is
  // itself a link gives the symbolic-link loop message for both get and set.
  const Case cases[] = {
      {false, "C:\\Memos", "7.8/9-0", test::open_error("C:\\Memos\\7890.rtf", "No such file or directory")},
      {false, "C:/Memos./", "1", test::open_error("C:\\Memos\\1.rtf", "No such file or directory")},
      {true, "C:\\Nowhere", "1", test::create_error("C:\\Nowhere\\1.rtf", "No such file or directory")},
      {true, "C:\\Memos\0"sv, "1", test::create_error("C:\\Memos\0\\1.rtf"sv, "Invalid argument")},
      {false, "C:\\Memos\0"sv, "1", test::open_error("C:\\Memos\0\\1.rtf"sv, "Invalid argument")},
      // A memo is never a link, wherever it points.
      {false, "C:\\Memos", "9", test::open_error("C:\\Memos\\9.rtf", "Too many levels of symbolic links")},
      {true, "C:\\Memos", "9", test::create_error("C:\\Memos\\9.rtf", "Too many levels of symbolic links")},
  };
  for (const Case& c : cases) {
    std::optional<test::Raised> raised = test::raised_by([&] {
      if (c.set) {
        memo::set(drives.drives(), kAny, c.path, c.cnpj, "x");
      } else {
        memo::get(drives.drives(), kAny, c.path, c.cnpj);
      }
    });
    EXPECT_EQ(visible(raised), visible(c.raised)) << "input " << (c.set ? "set " : "get ") << visible(c.path) << " "
                                                  << visible(c.cnpj);
  }
  // Memos still holds only the link, and secret keeps its bytes, so no failed set created a file
  // or wrote through the link.
  EXPECT_EQ(visible(test::names_in(drives.c("Memos"))), visible(std::set<std::string>{"9.rtf"}));
  EXPECT_EQ(visible(test::read_file(drives.c("secret"))), visible("secret\n"));
}

TEST(Memo, empty_path_touches_nothing) {
  test::ScratchDrives drives;
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  // The current directory lies inside drive C:, where 7890.rtf exists, so any name resolved
  // against it would be found.
  std::filesystem::current_path(drives.c());
  test::write_file(drives.c("7890.rtf"), "a memo in the current directory\r\n");
  // Left alone, the name would be "\7890.rtf": a file at the top of the
  // host's file system.
  const std::string key = "98765" + std::to_string(::getpid());
  const std::filesystem::path top = "/" + key + ".rtf";
  const test::Raised no_directory{"NoDirectoryError", "Exception", "Diret\xF3rio de memos n\xE3o informado"};
  std::optional<test::Raised> set = test::raised_by([&] { memo::set(drives.drives(), kAny, "", key, "x"); });
  std::optional<test::Raised> set_cwd = test::raised_by([&] { memo::set(drives.drives(), kAny, "", "7890", "x"); });
  std::optional<test::Raised> get = test::raised_by([&] { memo::get(drives.drives(), kAny, "", "7890"); });
  // The current directory and the top file are put back before the checks, so a failing case
  // leaves neither behind.
  std::filesystem::current_path(old_cwd);
  const bool made_top = std::filesystem::exists(top);
  if (made_top) std::filesystem::remove(top);
  EXPECT_EQ(visible(set), visible(no_directory));
  EXPECT_EQ(visible(set_cwd), visible(no_directory));
  EXPECT_EQ(visible(get), visible(no_directory));
  EXPECT_FALSE(made_top) << top;
  EXPECT_EQ(visible(test::names_in(drives.c())), visible(std::set<std::string>{"7890.rtf"}));
  EXPECT_EQ(visible(test::read_file(drives.c("7890.rtf"))), visible("a memo in the current directory\r\n"));
}

// With memo directories listed, a memo outside them is refused before any
// file is touched, with the message of a denied open or create; inside
// them, and with none listed, memos work as ever.
TEST(Memo, allowed_directories_refuse_a_memo_outside_them) {
  test::ScratchDrives drives;
  std::filesystem::create_directories(drives.c("Memos"));
  std::filesystem::create_directories(drives.c("Other"));
  test::write_file(drives.c("Other/1.rtf"), "other\r\n");
  // The refusal is compared with this platform's text for EACCES, not with a fixed string.
  const std::string denied = std::strerror(EACCES);
  struct Case {
    std::string_view list;
    bool set;
    std::string_view path;
    std::optional<test::Raised> raised;
  };
  // C:\Memos\..\Other is refused under its normalised name C:\Other\1.rtf. An empty list acts like
  // kAny, while ";" gives two empty items and lets nothing through.
  const Case cases[] = {
      {"C:\\Memos", true, "C:\\Memos", std::nullopt},
      {"C:\\Memos", false, "C:\\Memos", std::nullopt},
      {"C:\\Memos", true, "C:\\Other", test::create_error("C:\\Other\\1.rtf", denied)},
      {"C:\\Memos", false, "C:\\Other", test::open_error("C:\\Other\\1.rtf", denied)},
      {"C:\\Memos", true, "C:\\Memos\\..\\Other", test::create_error("C:\\Other\\1.rtf", denied)},
      {"C:\\Memos;C:\\Other", false, "C:\\Other", std::nullopt},
      // A list of empty items allows no directory at all.
      {";", false, "C:\\Memos", test::open_error("C:\\Memos\\1.rtf", denied)},
      {"", false, "C:\\Other", std::nullopt},
  };
  for (const Case& c : cases) {
    // Rewritten on each pass, because the allowed set cases replace it with "new".
    test::write_file(drives.c("Memos/1.rtf"), "memo\r\n");
    const memo::AllowedDirectories allowed(c.list);
    std::optional<test::Raised> raised = test::raised_by([&] {
      if (c.set) {
        memo::set(drives.drives(), allowed, c.path, "1", "new");
      } else {
        memo::get(drives.drives(), allowed, c.path, "1");
      }
    });
    EXPECT_EQ(visible(raised), visible(c.raised)) << "input " << visible(c.list) << (c.set ? " set " : " get ")
                                                  << visible(c.path);
    // This is checked on every pass, so no case, allowed or refused, may change the file in Other.
    EXPECT_EQ(test::read_file(drives.c("Other/1.rtf")), "other\r\n") << "input " << visible(c.list);
  }
  EXPECT_EQ(visible(test::names_in(drives.c("Other"))), visible(std::set<std::string>{"1.rtf"}));
}
