// What only the Windows host layer has: absolute names as GetFullPathNameA
// makes them, names compared without regard to case, links standing as a
// memo's name, and the new file of a save kept from everyone else. What
// every host has is tested in host_files_test.cpp. Files live in a scratch
// directory on drive C: (under Wine, the prefix's drive_c).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fault_sweep.h"
#include "host/faults.h"
#include "host/host.h"
#include "host/names.h"
#include "host_fixture.h"
#include "test_support.h"
#include "tests/support/text_source_text.h"
#include "textfile/text_source.h"

using namespace std::literals;
using test::visible;

TEST(HostWin32, full_name_folds_drive_names_as_the_portable_folding_does) {
  // The POSIX host folds drive names with names::full_drive_name; here the
  // system does it. Both must give every message the same name.
  const std::string_view names[] = {
      "C:/Memos.//x/../7890.rtf", "C:\\Memos\\7890.rtf", "C:\\Memos\\", "c:/memos", "C:rel\\x", "C:", "C:\\",
      "C:\\..\\..\\x", "C:\\a\\.\\b\\.", "C:\\a\\b\\..\\", "C:\\Memos.\\x", "C:\\a..\\x", "C:\\a. \\x",
      "C:\\ a\\x", "C:\\x.rtf. . ", "C:\\x.rtf  ", "C:\\a\\...", "C:\\...\\x", "C:\\a\\....\\x",
      "C:\\Zorvan\\Zorvan.Net\\Balancetes\\\\.xml", "C:\\*\\?.rtf", "C:\\\xE3o\\x",
      // A NUL is kept in its place, wherever it stands.
      "C:\\x.txt\0"sv, "C:\\x\0y\\..\\z"sv, "C:\\a.\0\\b"sv, "C:\\x.rtf\0. "sv,
  };
  for (std::string_view name : names) {
    std::string have = host::full_name(name);
    std::string want = host::names::full_drive_name(name);
    EXPECT_EQ(have, want) << "input " << visible(name) << "\n have " << visible(have) << "\n want " << visible(want);
  }
}

TEST(HostWin32, names_start_alike_without_regard_to_ascii_case) {
  struct Case {
    std::string_view name;
    std::string_view prefix;
    bool want;
  };
  const Case cases[] = {
      {"C:\\Zorvan\\Zorvan.Net\\Balancetes\\2024\\x.xml", "C:\\Zorvan\\Zorvan.Net\\Balancetes\\", true},
      {"c:\\ZORVAN\\zorvan.net\\BALANCETES\\2024\\x.xml", "C:\\Zorvan\\Zorvan.Net\\Balancetes\\", true},
      {"C:\\Zorvan\\Zorvan.Net\\Balancetes", "C:\\Zorvan\\Zorvan.Net\\Balancetes\\", false},
      {"C:\\Zorvan\\Zorvan.Net\\BalancetesX\\x.xml", "C:\\Zorvan\\Zorvan.Net\\Balancetes\\", false},
      {"D:\\Zorvan\\Zorvan.Net\\Balancetes\\x.xml", "C:\\Zorvan\\Zorvan.Net\\Balancetes\\", false},
      // Only ASCII letters fold: 0xC3 and 0xE3 are different bytes.
      {"C:\\\xC3\\x", "C:\\\xE3\\", false},
  };
  for (const Case& c : cases) {
    bool have = host::name_starts_with(c.name, c.prefix);
    EXPECT_EQ(have, c.want) << "input " << visible(c.name) << " and " << visible(c.prefix);
  }
}

TEST(HostWin32, names_reach_a_file_without_regard_to_case) {
  test::HostFiles f;
  test::save(f.drives(), f.name("MEMOS\\7890.RTF"), "saved in capitals\r\n");
  host::InputFile file = host::InputFile::open(f.drives(), f.name("memos\\7890.Rtf"));
  EXPECT_EQ(visible(std::string(file.read(0))), visible("saved in capitals\r\n"));
  // The file keeps the name it had.
  EXPECT_EQ(visible(test::names_in(f.path("Memos"))), visible(std::set<std::string>{"7890.rtf"}));
}

TEST(HostWin32, memo_named_by_a_link_is_neither_read_nor_replaced) {
  test::HostFiles f;
  test::write_file(f.path("secret.txt"), "secret\n");
  const std::string link = f.name("Memos\\1.rtf");
  if (!::CreateSymbolicLinkA(link.c_str(), f.name("secret.txt").c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this system makes no symbolic links (error " << ::GetLastError() << ")";
  }
  const DWORD attributes = ::GetFileAttributesA(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "this system shows a symbolic link as the file it names";
  }
  const std::string loop = test::reason(test::Why::link);
  std::optional<test::Raised> loaded = test::raised_by([&] {
    textfile::TextSource list;
    list.load_from_file(f.drives(), link);
  });
  std::optional<test::Raised> saved = test::raised_by([&] { test::save(f.drives(), link, "the caller's text\n"); });
  EXPECT_EQ(visible(loaded), visible(test::open_error(link, loop)));
  EXPECT_EQ(visible(saved), visible(test::create_error(link, loop)));
  EXPECT_EQ(visible(test::read_file(f.path("secret.txt"))), visible("secret\n"));
  EXPECT_EQ(visible(test::names_in(f.path("Memos"))), visible(std::set<std::string>{"1.rtf", "7890.rtf"}));
  // A file the operator placed through a link is read where it points.
  textfile::TextSource sheet;
  sheet.load_from_file(f.drives(), link, host::Links::followed);
  EXPECT_EQ(visible(tests::text_of(sheet)), visible("secret\r\n"));
}

TEST(HostWin32, new_file_is_kept_from_everyone_else_until_it_replaces_the_target) {
  test::HostFiles f;
  host::FileReplacement file(f.drives(), f.name("Memos\\7890.rtf"));
  file.write("a private text\r\n");
  const std::set<std::string> temps = test::temp_files_in(f.path("Memos"));
  ASSERT_EQ(temps.size(), 1u) << visible(temps);
  const std::string temp = f.name("Memos\\" + *temps.begin());
  HANDLE other = ::CreateFileA(temp.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  const DWORD error = ::GetLastError();
  if (other != INVALID_HANDLE_VALUE) ::CloseHandle(other);
  EXPECT_TRUE(other == INVALID_HANDLE_VALUE && error == ERROR_SHARING_VIOLATION) << "error " << error;
  file.commit();
  EXPECT_EQ(visible(test::read_file(f.path("Memos\\7890.rtf"))), visible("a private text\r\n"));
}

