// The Windows host layer: absolute names as GetFullPathNameA makes them, the
// open and create messages with the system's texts, sharing between handles,
// the existence test, names that hold a NUL, saves that fail at every point
// where the system could fail them, links standing as a memo's name, and the
// new files of saves: their names and what a process ended outright left.
// Files live in a scratch directory on drive C: (under Wine, the prefix's
// drive_c).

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
#include "test_support.h"
#include "tests/line_list_text.h"
#include "textfile/line_list.h"

using namespace std::literals;
using test::visible;

namespace {

// The system's English text for an error, as the messages end with it.
std::string reason(DWORD code) {
  char buffer[1024];
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                             MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, sizeof buffer, nullptr);
  std::string text(buffer, n);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ' || static_cast<unsigned char>(text.back()) < 0x20)) {
    text.pop_back();
  }
  return text;
}

// A fresh directory C:\zorvan-unit-<process>-<n> holding the fixture every
// table below starts from; it goes, with everything in it, with the object.
class Fixture {
 public:
  Fixture() {
    static int count = 0;
    name_ = "C:\\zorvan-unit-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++count);
    std::filesystem::create_directory(path());
    std::filesystem::create_directory(path("Memos"));
    test::write_file(path("Memos\\7890.rtf"), "old memo\r\n");
    std::filesystem::create_directory(path("dir"));
    test::write_file(path("file.txt"), "file");
    test::write_file(path("x.txt"), "x");
    test::write_file(path("ro.txt"), "read-only");
    ::SetFileAttributesA(path("ro.txt").string().c_str(), FILE_ATTRIBUTE_READONLY);
  }
  ~Fixture() {
    // A read-only file cannot be removed.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path(), ignored)) {
      ::SetFileAttributesA(entry.path().string().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::filesystem::remove_all(path(), ignored);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // The name of the scratch directory or of something below it, as the
  // program would be given it: "C:\zorvan-unit-12-1\Memos\7890.rtf".
  std::string name(std::string_view below = {}) const {
    return below.empty() ? name_ : name_ + "\\" + std::string(below);
  }
  std::filesystem::path path(std::string_view below = {}) const { return name(below); }

 private:
  std::string name_;
};

// Every file and directory below `root` with its bytes, to show that a
// failed operation created, changed or removed nothing.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string name = entry.path().lexically_relative(root).generic_string();
    files[name] = entry.is_regular_file() ? test::read_file(entry.path()) : "<dir>";
  }
  return files;
}

std::string visible(const std::map<std::string, std::string>& files) {
  std::string out;
  for (const auto& [name, bytes] : files) out += "\n   " + name + " " + test::visible(bytes);
  return out;
}

std::string read_all(host::InputFile& file) {
  std::string bytes;
  for (std::string_view piece = file.read(); !piece.empty(); piece = file.read()) bytes += piece;
  return bytes;
}

void save(std::string_view name, std::string_view bytes) {
  host::FileReplacement file(name);
  file.write(bytes);
  file.commit();
}

}  // namespace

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

TEST(HostWin32, full_name_resolves_other_names_against_the_current_directory) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"memos\\7890.rtf", cwd + "\\memos\\7890.rtf"},
      {"memos/7890.rtf", cwd + "\\memos\\7890.rtf"},
      {".\\x", cwd + "\\x"},
      {"\\\\server\\share\\x.rtf", "\\\\server\\share\\x.rtf"},
      {"//server/share/a/../x.rtf", "\\\\server\\share\\x.rtf"},
      // The server and the share are the root, as the portable folding has it.
      {"\\\\localhost\\share\\..\\x", host::names::full_unc_name("\\\\localhost\\share\\..\\x")},
      {"\\\\localhost\\share\\..\\x", "\\\\localhost\\share\\x"},
  };
  for (const Case& c : cases) {
    std::string have = host::full_name(c.name);
    EXPECT_EQ(have, c.want) << "input " << visible(c.name) << "\n have " << visible(have) << "\n want "
                            << visible(c.want);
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

TEST(HostWin32, open_failures_name_the_absolute_file_and_the_reason) {
  Fixture f;
  const std::string d = f.name();
  struct Case {
    std::string name;
    test::Raised raised;
  };
  const Case cases[] = {
      {d + "\\Memos\\nope.rtf", test::open_error(d + "\\Memos\\nope.rtf", reason(ERROR_FILE_NOT_FOUND))},
      {d + "/Memos.//x/../nope.rtf. ", test::open_error(d + "\\Memos\\nope.rtf", reason(ERROR_FILE_NOT_FOUND))},
      {d + "\\Nowhere\\7890.rtf", test::open_error(d + "\\Nowhere\\7890.rtf", reason(ERROR_PATH_NOT_FOUND))},
      {d + "\\file.txt\\x", test::open_error(d + "\\file.txt\\x", reason(ERROR_PATH_NOT_FOUND))},
      // A directory cannot be opened as a file.
      {d + "\\dir", test::open_error(d + "\\dir", reason(ERROR_ACCESS_DENIED))},
      // Invalid names: a NUL (shown in the message), a ".." left after folding.
      {d + "\\x.txt\0"s, test::open_error(d + "\\x.txt\0"s, reason(ERROR_INVALID_NAME))},
      {d + "\\x.txt\0.rtf"s, test::open_error(d + "\\x.txt\0.rtf"s, reason(ERROR_INVALID_NAME))},
      {d + "\\...\\x.txt", test::open_error(d + "\\..\\x.txt", reason(ERROR_INVALID_NAME))},
      {d + "\\*.txt", test::open_error(d + "\\*.txt", reason(ERROR_INVALID_NAME))},
  };
  const auto before = snapshot(f.path());
  for (const Case& c : cases) {
    std::optional<test::Raised> raised = test::raised_by([&] { host::InputFile::open(c.name); });
    EXPECT_EQ(visible(raised), visible(c.raised)) << "input " << visible(c.name);
    // The reason ends as every message does: no full stop, no line break.
    ASSERT_TRUE(raised);
    EXPECT_TRUE(raised->message.back() != '.' && raised->message.back() != '\n') << visible(raised);
  }
  EXPECT_EQ(visible(snapshot(f.path())), visible(before));
}

TEST(HostWin32, create_failures_create_nothing) {
  Fixture f;
  const std::string d = f.name();
  struct Case {
    std::string name;
    test::Raised raised;
  };
  const Case cases[] = {
      {d + "\\Nowhere\\7890.rtf", test::create_error(d + "\\Nowhere\\7890.rtf", reason(ERROR_PATH_NOT_FOUND))},
      {d + "/Nowhere./7890.rtf", test::create_error(d + "\\Nowhere\\7890.rtf", reason(ERROR_PATH_NOT_FOUND))},
      {d + "\\file.txt\\7890.rtf", test::create_error(d + "\\file.txt\\7890.rtf", reason(ERROR_PATH_NOT_FOUND))},
      {d + "\\dir", test::create_error(d + "\\dir", reason(ERROR_ACCESS_DENIED))},
      {d + "\\ro.txt", test::create_error(d + "\\ro.txt", reason(ERROR_ACCESS_DENIED))},
      {d + "\\x.txt\0"s, test::create_error(d + "\\x.txt\0"s, reason(ERROR_INVALID_NAME))},
      {d + "\\Memos\\7890.rtf\0.bak"s, test::create_error(d + "\\Memos\\7890.rtf\0.bak"s, reason(ERROR_INVALID_NAME))},
      {d + "\\...\\x.txt", test::create_error(d + "\\..\\x.txt", reason(ERROR_INVALID_NAME))},
      {d + "\\*.txt", test::create_error(d + "\\*.txt", reason(ERROR_INVALID_NAME))},
  };
  const auto before = snapshot(f.path());
  for (const Case& c : cases) {
    std::optional<test::Raised> raised = test::raised_by([&] { save(c.name, "new"); });
    auto after = snapshot(f.path());
    EXPECT_TRUE(raised == c.raised && after == before)
        << "input " << visible(c.name) << "\n have " << visible(raised) << "\n files" << visible(after)
        << "\n want " << visible(c.raised) << "\n files" << visible(before);
  }
}

TEST(HostWin32, save_replaces_or_creates_the_file_and_leaves_nothing_beside_it) {
  Fixture f;
  save(f.name("x.txt"), "new");
  save(f.name("Memos\\new.rtf"), "a new memo");
  save(f.name("MEMOS\\7890.RTF"), "");  // names match without regard to case
  EXPECT_EQ(test::read_file(f.path("x.txt")), "new");
  EXPECT_EQ(test::read_file(f.path("Memos\\new.rtf")), "a new memo");
  EXPECT_EQ(test::read_file(f.path("Memos\\7890.rtf")), "");
  EXPECT_EQ(visible(test::names_in(f.path("Memos"))), visible(std::set<std::string>{"7890.rtf", "new.rtf"}));
}

TEST(HostWin32, save_without_commit_leaves_the_file_as_it_was) {
  Fixture f;
  const auto before = snapshot(f.path());
  {
    host::FileReplacement file(f.name("Memos\\7890.rtf"));
    file.write("half of a new memo");
  }
  {
    host::FileReplacement file(f.name("Memos\\new.rtf"));
    file.write("a new memo");
  }
  EXPECT_EQ(visible(snapshot(f.path())), visible(before));
}

TEST(HostWin32, readers_share_a_file_and_a_save_needs_it_alone) {
  Fixture f;
  const std::string name = f.name("Memos\\7890.rtf");
  const test::Raised cannot_create = test::create_error(name, reason(ERROR_SHARING_VIOLATION));
  const test::Raised cannot_open = test::open_error(name, reason(ERROR_SHARING_VIOLATION));
  struct Case {
    std::string held_by;  // "reader" or "save"
    std::string then;     // "read" or "save"
    std::optional<test::Raised> raised;
  };
  const Case cases[] = {
      {"reader", "read", std::nullopt},
      {"reader", "save", cannot_create},
      {"save", "read", cannot_open},
      {"save", "save", cannot_create},
  };
  for (const Case& c : cases) {
    std::optional<host::InputFile> reader;
    std::optional<host::FileReplacement> saving;
    if (c.held_by == "reader") {
      reader.emplace(host::InputFile::open(name));
    } else {
      saving.emplace(name);
      saving->write("new memo\r\n");
    }
    std::string read;
    std::optional<test::Raised> raised = test::raised_by([&] {
      if (c.then == "read") {
        host::InputFile second = host::InputFile::open(name);
        read = read_all(second);
      } else {
        save(name, "other memo\r\n");
      }
    });
    // The holder lets go (a save in progress keeps out every reader, this
    // test's too), then the file is read.
    reader.reset();
    saving.reset();
    std::string stored = test::read_file(f.path("Memos\\7890.rtf"));
    EXPECT_TRUE(raised == c.raised && stored == "old memo\r\n" && (raised || c.then != "read" || read == stored))
        << "input " << c.held_by << " holds the file, then " << c.then << "\n have " << visible(raised)
        << " stored " << visible(stored) << "\n want " << visible(c.raised) << " stored \"old memo<CR><LF>\"";
    // Now a save goes through.
    save(name, "old memo\r\n");
  }
  EXPECT_EQ(visible(test::names_in(f.path("Memos"))), visible(std::set<std::string>{"7890.rtf"}));
}

TEST(HostWin32, existence_test_answers_whether_the_file_exists) {
  Fixture f;
  test::write_file(f.path("hidden.txt"), "h");
  ::SetFileAttributesA(f.name("hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  test::write_file(f.path("old.txt"), "1979");
  {
    SYSTEMTIME local{};
    local.wYear = 1979;
    local.wMonth = 6;
    local.wDay = 1;
    local.wHour = 12;
    SYSTEMTIME utc{};
    FILETIME time{};
    ASSERT_TRUE(::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) && ::SystemTimeToFileTime(&utc, &time));
    HANDLE h = ::CreateFileA(f.name("old.txt").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(::SetFileTime(h, &time, &time, &time));
    ::CloseHandle(h);
  }
  const std::string d = f.name();
  struct Case {
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {d + "\\file.txt", true},
      {d + "\\FILE.TXT", true},  // names match without regard to case
      {d + "/file.txt", true},
      {d + "\\dir\\..\\file.txt", true},
      {d + "\\file.txt. ", true},
      {d + "\\ro.txt", true},
      {d + "\\hidden.txt", true},
      // A file's date plays no part.
      {d + "\\old.txt", true},
      {d + "\\missing.txt", false},
      {d + "\\Nowhere\\file.txt", false},
      // Directories, a final separator, the empty name.
      {d + "\\dir", false},
      {d + "\\dir\\", false},
      {d, false},
      {"C:\\", false},
      {d + "\\file.txt\\", false},
      {d + "\\file.txt/", false},
      {"", false},
      // No file bears a name with a wildcard, though a pattern would match.
      {d + "\\*.txt", false},
      {d + "\\file.tx?", false},
      {d + "\\*", false},
      // Invalid names, even when the part before the NUL exists.
      {d + "\\file.txt\0"s, false},
      {d + "\\file.txt\0.xml"s, false},
      {d + "\\...\\file.txt", false},
  };
  for (const Case& c : cases) {
    bool have = host::file_exists(c.name);
    EXPECT_EQ(have, c.want) << "input " << visible(c.name) << "\n have " << have << "\n want " << c.want;
  }
}

TEST(HostWin32, nul_in_a_name_never_touches_the_file_before_it) {
  Fixture f;
  const auto before = snapshot(f.path());
  const std::string name = f.name("x.txt") + "\0"s;
  textfile::LineList list;
  list.set_text("overwritten");
  EXPECT_EQ(visible(test::raised_by([&] { list.save_to_file(name); })),
            visible(test::create_error(name, reason(ERROR_INVALID_NAME))));
  EXPECT_EQ(visible(test::raised_by([&] { list.load_from_file(name); })),
            visible(test::open_error(name, reason(ERROR_INVALID_NAME))));
  EXPECT_FALSE(host::file_exists(name));
  EXPECT_EQ(visible(snapshot(f.path())), visible(before));
}

namespace {

// The memo saved under faults: large enough to take several writes.
std::string big_memo() {
  std::string text;
  for (int i = 0; text.size() < 700 * 1024; ++i) text += "line " + std::to_string(i) + std::string(90, '.') + "\n";
  return text;
}

}  // namespace

TEST(HostWin32, save_failing_at_each_step_keeps_the_old_memo) {
  Fixture f;
  const std::string name = f.name("Memos\\7890.rtf");
  const std::string text = big_memo();
  textfile::LineList list;
  list.set_text(text);
  const test::Raised cannot_create = test::create_error(name, reason(ERROR_DISK_FULL));
  bool saw_create = false;
  bool saw_write = false;
  const int steps = test::sweep_faults(ENOSPC, [&] { list.save_to_file(name); }, [&](int n, const test::Raised& raised) {
    saw_create |= raised == cannot_create;
    saw_write |= raised == test::write_error();
    EXPECT_TRUE(raised == cannot_create || raised == test::write_error())
        << "fault at step " << n << "\n have " << visible(raised) << "\n want " << visible(cannot_create) << " or "
        << visible(test::write_error());
    EXPECT_EQ(visible(test::read_file(f.path("Memos\\7890.rtf"))), visible("old memo\r\n")) << "fault at step " << n;
    EXPECT_EQ(visible(test::names_in(f.path("Memos"))), visible(std::set<std::string>{"7890.rtf"}))
        << "fault at step " << n;
  });
  EXPECT_TRUE(saw_create && saw_write) << "faults reached both the create and the write steps";
  textfile::LineList stored;
  stored.set_text(text);
  EXPECT_TRUE(test::read_file(f.path("Memos\\7890.rtf")) == tests::text_of(stored)) << "after " << steps << " steps";
  EXPECT_EQ(visible(test::names_in(f.path("Memos"))), visible(std::set<std::string>{"7890.rtf"}));
}

TEST(HostWin32, load_failing_at_each_step_leaves_nothing_open) {
  Fixture f;
  const std::string name = f.name("Memos\\7890.rtf");
  const std::string text = std::string(3 << 19, 'x') + "\n";  // more than one read
  test::write_file(f.path("Memos\\7890.rtf"), text);
  const test::Raised cannot_open = test::open_error(name, reason(ERROR_WRITE_FAULT));
  const test::Raised read_error{"ReadError", "EReadError", "Stream read error"};
  bool saw_open = false;
  bool saw_read = false;
  std::string have;
  auto load = [&] {
    textfile::LineList list;
    list.load_from_file(name);
    have = tests::text_of(list);
  };
  const int steps = test::sweep_faults(EIO, load, [&](int n, const test::Raised& raised) {
    saw_open |= raised == cannot_open;
    saw_read |= raised == read_error;
    EXPECT_TRUE(raised == cannot_open || raised == read_error)
        << "fault at step " << n << "\n have " << visible(raised) << "\n want " << visible(cannot_open) << " or "
        << visible(read_error);
    // Nothing stays open: a save can take the file at once.
    host::FileReplacement probe(name);
  });
  EXPECT_TRUE(saw_open && saw_read) << "faults reached both the open and the read steps";
  EXPECT_TRUE(have == std::string(3 << 19, 'x') + "\r\n") << "after " << steps << " steps";
}

namespace {

// The names in a directory that begin with a full stop and end in ".tmp":
// new files of saves, left behind.
std::set<std::string> temp_files_in(const std::filesystem::path& dir) {
  std::set<std::string> temps;
  for (const std::string& name : test::names_in(dir)) {
    if (name.front() == '.' && name.size() > 4 && name.substr(name.size() - 4) == ".tmp") temps.insert(name);
  }
  return temps;
}

// Sets a file's last-write time `seconds_ago` into the past.
void age(const std::string& name, int seconds_ago) {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER t{};
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  t.QuadPart -= static_cast<ULONGLONG>(seconds_ago) * 10'000'000;
  const FILETIME then{t.LowPart, t.HighPart};
  HANDLE h = ::CreateFileA(name.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE || !::SetFileTime(h, nullptr, nullptr, &then)) ADD_FAILURE() << "cannot date " << name;
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

}  // namespace

TEST(HostWin32, memo_named_by_a_link_is_neither_read_nor_replaced) {
  Fixture f;
  test::write_file(f.path("secret.txt"), "secret\n");
  const std::string link = f.name("Memos\\1.rtf");
  if (!::CreateSymbolicLinkA(link.c_str(), f.name("secret.txt").c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this system makes no symbolic links (error " << ::GetLastError() << ")";
  }
  const DWORD attributes = ::GetFileAttributesA(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "this system shows a symbolic link as the file it names";
  }
  const std::string loop = reason(ERROR_CANT_RESOLVE_FILENAME);
  std::optional<test::Raised> loaded = test::raised_by([&] {
    textfile::LineList list;
    list.load_from_file(link);
  });
  std::optional<test::Raised> saved = test::raised_by([&] { save(link, "the caller's text\n"); });
  EXPECT_EQ(visible(loaded), visible(test::open_error(link, loop)));
  EXPECT_EQ(visible(saved), visible(test::create_error(link, loop)));
  EXPECT_EQ(visible(test::read_file(f.path("secret.txt"))), visible("secret\n"));
  EXPECT_EQ(visible(test::names_in(f.path("Memos"))), visible(std::set<std::string>{"1.rtf", "7890.rtf"}));
  // A file the operator placed through a link is read where it points.
  textfile::LineList sheet;
  sheet.load_from_file(link, host::OwnName::may_be_link);
  EXPECT_EQ(visible(tests::text_of(sheet)), visible("secret\r\n"));
}

TEST(HostWin32, new_file_is_kept_from_everyone_else_until_it_replaces_the_target) {
  Fixture f;
  host::FileReplacement file(f.name("Memos\\7890.rtf"));
  file.write("a private text\r\n");
  const std::set<std::string> temps = temp_files_in(f.path("Memos"));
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

TEST(HostWin32, planted_names_never_block_or_redirect_a_save) {
  Fixture f;
  const std::filesystem::path memos = f.path("Memos");
  // Every name the earlier scheme could give (".<name>.<process>-<n>.tmp")
  // for this process, and names of any other predictable shape.
  const std::string pid = std::to_string(::GetCurrentProcessId());
  std::set<std::string> want = {"7890.rtf"};
  for (int n = 0; n <= 200; ++n) want.insert(".7890.rtf." + pid + "-" + std::to_string(n) + ".tmp");
  for (std::string name : {".7890.rtf.tmp", ".7890.rtf.0000000000000000.tmp", ".7890.rtf.ffffffffffffffff.tmp",
                           ".7890.rtf.0.tmp", "7890.rtf.tmp"}) {
    want.insert(name);
  }
  for (const std::string& name : want) {
    if (name != "7890.rtf") test::write_file(memos / name, "planted");
  }
  for (int i = 0; i < 20; ++i) {
    const std::string text = "memo " + std::to_string(i) + "\r\n";
    std::optional<test::Raised> raised = test::raised_by([&] { save(f.name("Memos\\7890.rtf"), text); });
    ASSERT_TRUE(!raised && test::read_file(memos / "7890.rtf") == text)
        << "save " << i << "\n have " << visible(raised) << " " << visible(test::read_file(memos / "7890.rtf"));
  }
  EXPECT_EQ(visible(test::names_in(memos)), visible(want)) << "the planted names stay, and no new file is left";
}

TEST(HostWin32, save_removes_new_files_killed_saves_left_over_an_hour_ago) {
  Fixture f;
  const std::filesystem::path memos = f.path("Memos");
  std::filesystem::create_directory(memos / ".7890.rtf.00000000000000dd.tmp");
  struct Case {
    std::string name;
    int age_seconds;
    bool removed;
  };
  const Case cases[] = {
      {".7890.rtf.0123456789abcdef.tmp", 2 * 3600, true},    // left by a process ended outright
      {".7890.rtf.4242-0.tmp", 2 * 3600, true},              // the earlier name scheme
      {".7890.rtf.00000000000000aa.tmp", 3600 - 60, false},  // maybe another save in progress
      {".7890.rtf.00000000000000bb.tmp", 0, false},
      {".other.rtf.0123456789abcdef.tmp", 2 * 3600, false},  // another memo's
      {".7890.rtf.notes.tmp", 2 * 3600, false},             // not a name a save makes
      {".7890.rtf.00000000000000dd.tmp", 2 * 3600, false},   // a directory
  };
  for (const Case& c : cases) {
    if (!std::filesystem::exists(memos / c.name)) test::write_file(memos / c.name, "left");
    age(f.name("Memos\\" + c.name), c.age_seconds);
  }
  save(f.name("Memos\\7890.rtf"), "new memo\r\n");
  for (const Case& c : cases) {
    const bool removed = !std::filesystem::exists(memos / c.name);
    EXPECT_EQ(removed, c.removed) << "input " << c.name << " aged " << c.age_seconds << " s\n have "
                                  << (removed ? "removed" : "kept") << "\n want " << (c.removed ? "removed" : "kept");
  }
  EXPECT_EQ(visible(test::read_file(memos / "7890.rtf")), visible("new memo\r\n"));
}

TEST(HostWin32, save_draws_another_name_when_one_is_taken) {
  Fixture f;
  const std::string name = f.name("Memos\\7890.rtf");
  const std::filesystem::path path = f.path("Memos\\7890.rtf");
  int got_past = 0;
  test::sweep_each_fault(EEXIST, [&] { save(name, "new memo\r\n"); },
                         [&](int n, const std::optional<test::Raised>& raised) {
    const std::string stored = test::read_file(path);
    if (!raised) ++got_past;
    EXPECT_TRUE((!raised && stored == "new memo\r\n") ||
                ((raised == test::create_error(name, reason(ERROR_FILE_EXISTS)) || raised == test::write_error()) &&
                 stored == "old memo\r\n"))
        << "fault at step " << n << "\n have " << visible(raised) << " stored " << visible(stored);
    EXPECT_EQ(visible(test::names_in(f.path("Memos"))), visible(std::set<std::string>{"7890.rtf"}))
        << "fault at step " << n;
    test::write_file(path, "old memo\r\n");
  });
  EXPECT_GE(got_past, 1) << "no taken name was got past";
}
