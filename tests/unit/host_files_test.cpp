// The host layer's files, on every host: the open and create messages,
// sharing between handles, the existence test, names that hold a NUL, loads
// and saves that fail at every point where the system could fail them, and
// the new files of saves: names planted in their way and what a process
// ended outright left behind. What only one host has is tested in posix/ or
// windows/.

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
#include "host_fixture.h"
#include "test_support.h"
#include "tests/support/line_list_text.h"
#include "textfile/text_source.h"

using namespace std::literals;
using test::Hosts;
using test::visible;
using test::Why;

namespace {

// The name of something in the scratch directory: `below` appended to the
// directory's name with a backslash, or as it stands when it begins with "/"
// (another spelling of the separator).
std::string name_in(const test::HostFiles& f, const std::string& below) {
  return below.starts_with('/') ? f.root() + below : f.name(below);
}

// A row of a failure table: a name in the scratch directory (name_in()),
// the name the message shows in it, and why it fails.
struct FailureCase {
  std::string below;
  std::string shown;
  Why why;
  Hosts hosts = Hosts::both;
};

}  // namespace

TEST(HostFiles, full_name_resolves_relative_names_against_the_current_directory) {
  const std::string cwd = std::filesystem::current_path().string();
  const std::string parent = cwd.substr(0, cwd.find_last_of("/\\"));
  const char separator = test::kPosixHost ? '/' : '\\';
  // `below` joined to the current directory with the host's separator.
  auto in = [&](std::string base, std::string_view below) {
    for (char c : below) base += c == '/' ? separator : c;
    return base;
  };
  struct Case {
    std::string name;
    std::string want;
    Hosts hosts = Hosts::both;
  };
  const Case cases[] = {
      {"memos/7890.rtf", in(cwd, "/memos/7890.rtf")},
      {"memos\\7890.rtf", in(cwd, "/memos/7890.rtf")},
      {"./x", in(cwd, "/x")},
      {".\\x", in(cwd, "/x")},
      {".", cwd},
      {"../x", in(parent, "/x")},
      {"x. ", in(cwd, "/x. "), Hosts::posix},            // Windows cuts trailing full stops and blanks
      {"/srv/memos/../x", "/srv/x", Hosts::posix},       // a name of the POSIX host's own
      {"C:/Memos.//x/../7890.rtf", "C:\\Memos\\7890.rtf"},
      {"\\\\server\\share\\x", "\\\\server\\share\\x"},
      {"//server/share/a/../x.rtf", "\\\\server\\share\\x.rtf"},
      // The server and the share are the root, which ".." never climbs over.
      {"\\\\localhost\\share\\..\\x", "\\\\localhost\\share\\x"},
  };
  for (const Case& c : cases) {
    if (!test::runs_here(c.hosts)) continue;
    std::string have = host::full_name(c.name);
    EXPECT_EQ(have, c.want) << "input " << visible(c.name) << " in " << visible(cwd) << "\n have " << visible(have)
                            << "\n want " << visible(c.want);
  }
}

TEST(HostFiles, open_failures_name_the_absolute_file_and_the_reason) {
  test::HostFiles f;
  const FailureCase cases[] = {
      {"Memos\\nope.rtf", "Memos\\nope.rtf", Why::missing_file},
      {"/Memos.//x/../nope.rtf. ", "Memos\\nope.rtf", Why::missing_file},
      {"Nowhere\\7890.rtf", "Nowhere\\7890.rtf", Why::missing_directory},
      {"file.txt\\x", "file.txt\\x", Why::not_a_directory},
      // A directory cannot be opened as a file, on any host.
      {"dir", "dir", Why::is_directory},
      {"dir\\", "dir\\", Why::is_directory, Hosts::posix},  // Windows folds the final separator away
      // Invalid names: a NUL (shown in the message), a ".." left after folding.
      {"x.txt\0"s, "x.txt\0"s, Why::invalid_name},
      {"x.txt\0.rtf"s, "x.txt\0.rtf"s, Why::invalid_name},
      {"...\\x.txt", "..\\x.txt", Why::invalid_name},
      {"dir\\...\\x.txt", "dir\\..\\x.txt", Why::invalid_name},
      {"*.txt", "*.txt", Why::wildcard},
      // Something that is no file at all, refused without waiting for a
      // writer (the fixture's FIFO; Windows has none in its file system).
      {"fifo", "fifo", Why::invalid_name, Hosts::posix},
  };
  const auto before = test::snapshot(f.path());
  for (const FailureCase& c : cases) {
    if (!test::runs_here(c.hosts)) continue;
    const std::string name = name_in(f, c.below);
    std::optional<test::Raised> raised = test::raised_by([&] { host::InputFile::open(f.drives(), name); });
    const test::Raised want = test::open_error(f.name(c.shown), test::reason(c.why));
    EXPECT_EQ(visible(raised), visible(want)) << "input " << visible(name);
    // The reason ends as every message does: no full stop, no line break.
    ASSERT_TRUE(raised);
    EXPECT_TRUE(raised->message.back() != '.' && raised->message.back() != '\n') << visible(raised);
  }
  EXPECT_EQ(visible(test::snapshot(f.path())), visible(before));
}

TEST(HostFiles, create_failures_create_nothing) {
  test::HostFiles f;
  const FailureCase cases[] = {
      {"Nowhere\\7890.rtf", "Nowhere\\7890.rtf", Why::missing_directory},
      {"/Nowhere./7890.rtf", "Nowhere\\7890.rtf", Why::missing_directory},
      {"file.txt\\7890.rtf", "file.txt\\7890.rtf", Why::not_a_directory},
      {"dir", "dir", Why::is_directory},
      {"Memos\\", "Memos\\", Why::is_directory, Hosts::posix},  // Windows folds the final separator away
      {"ro.txt", "ro.txt", Why::read_only},
      {"x.txt\0"s, "x.txt\0"s, Why::invalid_name},
      {"Memos\\7890.rtf\0.bak"s, "Memos\\7890.rtf\0.bak"s, Why::invalid_name},
      {"...\\x.txt", "..\\x.txt", Why::invalid_name},
      {"Memos\\...", "Memos\\", Why::is_directory, Hosts::posix},  // as above
      {"*.txt", "*.txt", Why::invalid_name, Hosts::windows},  // on POSIX, "*.txt" is a name like any other
      {"fifo", "fifo", Why::invalid_name, Hosts::posix},      // the fixture's FIFO
  };
  const auto before = test::snapshot(f.path());
  for (const FailureCase& c : cases) {
    if (!test::runs_here(c.hosts)) continue;
    const std::string name = name_in(f, c.below);
    std::optional<test::Raised> raised = test::raised_by([&] { test::save(f.drives(), name, "new"); });
    const test::Raised want = test::create_error(f.name(c.shown), test::reason(c.why));
    auto after = test::snapshot(f.path());
    EXPECT_TRUE(raised == want && after == before)
        << "input " << visible(name) << "\n have " << visible(raised) << "\n files" << test::visible(after)
        << "\n want " << visible(want) << "\n files" << test::visible(before);
  }
}

TEST(HostFiles, save_replaces_or_creates_the_file_and_leaves_nothing_beside_it) {
  test::HostFiles f;
  test::save(f.drives(), f.name("x.txt"), "new");
  test::save(f.drives(), f.name("Memos\\new.rtf"), "a new memo");
  test::save(f.drives(), f.name("Memos\\7890.rtf"), "");
  EXPECT_EQ(test::read_file(f.path("x.txt")), "new");
  EXPECT_EQ(test::read_file(f.path("Memos\\new.rtf")), "a new memo");
  EXPECT_EQ(test::read_file(f.path("Memos\\7890.rtf")), "");
  EXPECT_EQ(visible(test::names_in(f.path("Memos"))), visible(std::set<std::string>{"7890.rtf", "new.rtf"}));
}

TEST(HostFiles, save_without_commit_leaves_the_file_as_it_was) {
  test::HostFiles f;
  const auto before = test::snapshot(f.path());
  {
    host::FileReplacement file(f.drives(), f.name("Memos\\7890.rtf"));
    file.write("half of a new memo");
  }
  {
    host::FileReplacement file(f.drives(), f.name("Memos\\new.rtf"));
    file.write("a new memo");
  }
  EXPECT_EQ(visible(test::snapshot(f.path())), visible(before));
}

// The last check of a commit runs when the new contents are whole on disk
// and the target is still the old one; what it throws calls the save off.
TEST(HostFiles, commit_calls_its_last_check_just_before_the_new_file_takes_the_place) {
  test::HostFiles f;
  const auto before = test::snapshot(f.path());
  std::set<std::string> temps_at_check;
  std::string target_at_check;
  {
    host::FileReplacement file(f.drives(), f.name("Memos\\7890.rtf"));
    file.write("a memo cut short");
    EXPECT_EQ(visible(test::raised_by([&] {
                file.commit([&] {
                  temps_at_check = test::temp_files_in(f.path("Memos"));
                  // Windows holds the target for the save alone: no reading it then.
                  if (test::kPosixHost) target_at_check = test::read_file(f.path("Memos\\7890.rtf"));
                  throw base::ReadError();
                });
              })),
              visible(test::Raised{"ReadError", "EReadError", "Stream read error"}));
  }
  EXPECT_EQ(temps_at_check.size(), 1u) << "the new file was not there when the check ran";
  if (test::kPosixHost) {
    EXPECT_EQ(visible(target_at_check), visible(before.at("Memos/7890.rtf")));
  }
  EXPECT_EQ(visible(test::snapshot(f.path())), visible(before)) << "the save went on, or left its new file";

  // A check that throws nothing lets the save go on.
  int checks = 0;
  host::FileReplacement file(f.drives(), f.name("Memos\\7890.rtf"));
  file.write("a whole memo");
  file.commit([&] { ++checks; });
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(test::read_file(f.path("Memos\\7890.rtf")), "a whole memo");
}

TEST(HostFiles, readers_share_a_file_and_a_save_needs_it_alone) {
  test::HostFiles f;
  const std::string name = f.name("Memos\\7890.rtf");
  const test::Raised cannot_create = test::create_error(name, test::reason(Why::held));
  const test::Raised cannot_open = test::open_error(name, test::reason(Why::held));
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
      reader.emplace(host::InputFile::open(f.drives(), name));
    } else {
      saving.emplace(f.drives(), name);
      saving->write("new memo\r\n");
    }
    std::string read;
    std::optional<test::Raised> raised = test::raised_by([&] {
      if (c.then == "read") {
        host::InputFile second = host::InputFile::open(f.drives(), name);
        read = test::read_all(second);
      } else {
        test::save(f.drives(), name, "other memo\r\n");
      }
    });
    // The holder lets go (on Windows a save in progress keeps out every
    // reader, this test's too), then the file is read.
    reader.reset();
    saving.reset();
    std::string stored = test::read_file(f.path("Memos\\7890.rtf"));
    EXPECT_TRUE(raised == c.raised && stored == "old memo\r\n" && (raised || c.then != "read" || read == stored))
        << "input " << c.held_by << " holds the file, then " << c.then << "\n have " << visible(raised)
        << " stored " << visible(stored) << "\n want " << visible(c.raised) << " stored \"old memo<CR><LF>\"";
    // Now a save goes through.
    test::save(f.drives(), name, "old memo\r\n");
  }
  EXPECT_EQ(visible(test::names_in(f.path("Memos"))), visible(std::set<std::string>{"7890.rtf"}));
}

TEST(HostFiles, file_read_at_any_offset_gives_the_bytes_from_there) {
  test::HostFiles f;
  std::string text;
  for (int i = 0; text.size() < (1u << 20) + 12345; ++i) text += "line " + std::to_string(i) + "\r\n";
  test::write_file(f.path("Memos\\big.rtf"), text);
  const host::InputFile file = host::InputFile::open(f.drives(), f.name("Memos\\big.rtf"));
  ASSERT_EQ(file.size(), text.size());
  // Forwards, backwards, within the piece read last, and past the end.
  const std::uint64_t offsets[] = {0, 1, 262143, 262144, 262145, 5, text.size() - 1, 700000, 700001, 0,
                                   text.size(), text.size() + 10};
  for (std::uint64_t offset : offsets) {
    const std::string_view piece = file.read(offset);
    const std::string want = offset < text.size() ? text.substr(offset, piece.size()) : "";
    EXPECT_TRUE(piece == want && (offset >= text.size() || !piece.empty()))
        << "offset " << offset << ": " << piece.size() << " bytes, differing from the file";
  }
  EXPECT_EQ(test::read_all(file), text);
}

TEST(HostFiles, existence_test_answers_whether_the_file_exists) {
  test::HostFiles f;
  test::write_file(f.path(".hidden"), "h");
  test::write_file(f.path("old.txt"), "1979");
  test::age(f.path("old.txt"), 47 * 365 * 24 * 3600);
  struct Case {
    std::string below;
    bool want;
    Hosts hosts = Hosts::both;
  };
  const Case cases[] = {
      {"file.txt", true},
      {"/file.txt", true},
      {"dir\\..\\file.txt", true},
      {"file.txt. ", true},
      {"ro.txt", true},
      {".hidden", true},
      // A file's date plays no part.
      {"old.txt", true},
      {"missing.txt", false},
      {"Nowhere\\file.txt", false},
      {"FILE.TXT", true, Hosts::windows},  // names match without regard to case there
      {"FILE.TXT", false, Hosts::posix},   // and exactly here
      // Directories, a final separator.
      {"dir", false},
      {"dir\\", false},
      {"", false},
      {"file.txt\\", false},
      {"file.txt/", false},
      // No file bears a name with a wildcard, though a pattern would match.
      {"*.txt", false},
      {"file.tx?", false},
      {"*", false},
      {"dir\\*", false},
      // Invalid names, even when the part before the NUL exists.
      {"file.txt\0"s, false},
      {"file.txt\0.xml"s, false},
      {"...\\file.txt", false},
  };
  for (const Case& c : cases) {
    if (!test::runs_here(c.hosts)) continue;
    const std::string name = name_in(f, c.below);
    bool have = host::file_exists(f.drives(), name);
    EXPECT_EQ(have, c.want) << "input " << visible(name) << "\n have " << have << "\n want " << c.want;
  }
  EXPECT_FALSE(host::file_exists(f.drives(), ""));
  EXPECT_FALSE(host::file_exists(f.drives(), f.root()));
}

TEST(HostFiles, nul_in_a_name_never_touches_the_file_before_it) {
  test::HostFiles f;
  const auto before = test::snapshot(f.path());
  const std::string name = f.name("x.txt") + "\0"s;
  textfile::TextSource list;
  list.set_text("overwritten");
  EXPECT_EQ(visible(test::raised_by([&] { list.save_to_file(f.drives(), name); })),
            visible(test::create_error(name, test::reason(Why::invalid_name))));
  EXPECT_EQ(visible(test::raised_by([&] { list.load_from_file(f.drives(), name); })),
            visible(test::open_error(name, test::reason(Why::invalid_name))));
  EXPECT_FALSE(host::file_exists(f.drives(), name));
  EXPECT_EQ(visible(test::snapshot(f.path())), visible(before));
}

// ---------------------------------------------------------------- faults

namespace {

// The memo saved under faults: large enough to take several writes.
std::string big_memo() {
  std::string text;
  for (int i = 0; text.size() < 700 * 1024; ++i) text += "line " + std::to_string(i) + std::string(90, '.') + "\n";
  return text;
}

// The faults every file operation is made to fail with, one sweep each.
// A full disk and a failing device fail the operation; an interrupted call
// is tried again where the host retries it (reads, writes, random bytes)
// and fails the operation elsewhere. Windows calls are never interrupted by
// a signal.
struct FaultCase {
  int error;
  Hosts hosts;
};
constexpr FaultCase kFaults[] = {{ENOSPC, Hosts::both}, {EIO, Hosts::both}, {EINTR, Hosts::posix}};

}  // namespace

// Every step of a save is made to fail in turn: opening and locking the
// target, its status, removing a stale new file, the random name, creating
// the new file, each write, its owner and mode, the flush, the close, the
// rename and the flush of the directory. A failed save leaves the old memo
// whole and nothing new beside it; a save that gets past a fault (an
// interrupted write tried again, a stale file left for later, a directory
// that could not be flushed) has the new memo in place.
TEST(HostFiles, save_failing_at_each_step_keeps_the_old_memo) {
  const std::string text = big_memo();
  textfile::TextSource list;
  list.set_text(text);
  textfile::TextSource stored;
  stored.set_text(text);
  const std::string new_memo = tests::text_of(stored);
  const std::string stale = ".7890.rtf.0123456789abcdef.tmp";
  std::map<int, int> got_past_by_error;
  for (const FaultCase& fault : kFaults) {
    if (!test::runs_here(fault.hosts)) continue;
    test::HostFiles f;
    const std::string name = f.name("Memos\\7890.rtf");
    const std::string why = test::fault_reason(fault.error);
    const test::Raised cannot_create = test::create_error(name, why);
    bool saw_create = false;
    bool saw_write = false;
    int got_past = 0;
    auto fresh = [&] {
      test::write_file(f.path("Memos\\7890.rtf"), "old memo\r\n");
      test::write_file(f.path("Memos\\" + stale), "left by a save killed long ago");
      test::age(f.path("Memos\\" + stale), 2 * 3600);
    };
    fresh();
    test::sweep_each_fault(fault.error, [&] { list.save_to_file(f.drives(), name); },
                           [&](int n, const std::optional<test::Raised>& raised) {
      const std::string memo = test::read_file(f.path("Memos\\7890.rtf"));
      std::set<std::string> names = test::names_in(f.path("Memos"));
      names.erase(stale);  // its removal may be what failed
      saw_create |= raised == cannot_create;
      saw_write |= raised == test::write_error();
      if (!raised) ++got_past;
      EXPECT_TRUE(raised ? (raised == cannot_create || raised == test::write_error()) && memo == "old memo\r\n"
                         : memo == new_memo)
          << "input " << why << " at step " << n << "\n have " << visible(raised) << ", a memo of " << memo.size()
          << " bytes\n want " << visible(cannot_create) << " or " << visible(test::write_error())
          << " and the old memo, or the new memo";
      EXPECT_EQ(visible(names), visible(std::set<std::string>{"7890.rtf"})) << "input " << why << " at step " << n;
      fresh();
    });
    EXPECT_TRUE(saw_create && saw_write) << "input " << why << ": faults reached both the create and the write steps";
    got_past_by_error[fault.error] = got_past;
    test::save(f.drives(), name, "");
    list.save_to_file(f.drives(), name);
    EXPECT_TRUE(test::read_file(f.path("Memos\\7890.rtf")) == new_memo) << "input " << why;
    EXPECT_EQ(visible(test::names_in(f.path("Memos"))), visible(std::set<std::string>{"7890.rtf"}))
        << "input " << why;
  }
  // An interrupted call is got past where any fault is (a stale file left,
  // a directory not flushed) and, tried again, at the draw of random bytes
  // and at each of the memo's several writes.
  if (test::kPosixHost) {
    EXPECT_GE(got_past_by_error[EINTR], got_past_by_error[ENOSPC] + 3)
        << "interrupted draws and writes were not tried again";
  }
}

// When the step that removes a failed save's new file fails too, that file
// stays behind; the old memo is whole all the same, and the first save
// after an hour removes the leftover.
TEST(HostFiles, new_file_a_failed_save_could_not_remove_goes_an_hour_later) {
  for (const FaultCase& fault : kFaults) {
    if (!test::runs_here(fault.hosts) || fault.error == EINTR) continue;
    test::HostFiles f;
    const std::string name = f.name("Memos\\7890.rtf");
    const std::string why = test::fault_reason(fault.error);
    int left = 0;
    for (int n = 1; n < 100; ++n) {
      host::faults::reset();
      host::faults::fail_nth(n, fault.error, 2);  // the step, and the next one: the clean-up's
      std::optional<test::Raised> raised = test::raised_by([&] { test::save(f.drives(), name, "new memo\r\n"); });
      const int calls = host::faults::calls();
      host::faults::reset();
      if (calls < n) break;
      const std::string memo = test::read_file(f.path("Memos\\7890.rtf"));
      EXPECT_TRUE(raised ? memo == "old memo\r\n" : memo == "new memo\r\n")
          << "input " << why << " at steps " << n << " and " << n + 1 << "\n have " << visible(raised) << " "
          << visible(memo);
      const std::set<std::string> temps = test::temp_files_in(f.path("Memos"));
      EXPECT_LE(temps.size(), 1u) << visible(temps);
      for (const std::string& temp : temps) {
        ++left;
        test::age(f.path("Memos\\" + temp), 2 * 3600);
      }
      test::save(f.drives(), name, "old memo\r\n");
      EXPECT_EQ(visible(test::names_in(f.path("Memos"))), visible(std::set<std::string>{"7890.rtf"}))
          << "input " << why << " at steps " << n << " and " << n + 1;
    }
    EXPECT_GE(left, 1) << "input " << why << ": no fault reached the clean-up";
  }
}

TEST(HostFiles, load_failing_at_each_step_leaves_nothing_open) {
  const std::string text = std::string(3 << 19, 'x') + "\n";  // more than one read
  for (const FaultCase& fault : kFaults) {
    if (!test::runs_here(fault.hosts) || fault.error == ENOSPC) continue;
    test::HostFiles f;
    const std::string name = f.name("Memos\\7890.rtf");
    test::write_file(f.path("Memos\\7890.rtf"), text);
    const std::string why = test::fault_reason(fault.error);
    const test::Raised cannot_open = test::open_error(name, why);
    const test::Raised read_error{"ReadError", "EReadError", "Stream read error"};
    bool saw_open = false;
    bool saw_read = false;
    int got_past = 0;
    std::string have;
    auto load = [&] {
      have.clear();
      textfile::TextSource list;
      list.load_from_file(f.drives(), name);
      list.write_text([&](std::string_view piece) { have += piece; });
    };
    test::sweep_each_fault(fault.error, load, [&](int n, const std::optional<test::Raised>& raised) {
      saw_open |= raised == cannot_open;
      saw_read |= raised == read_error;
      if (!raised) ++got_past;
      EXPECT_TRUE(raised ? raised == cannot_open || raised == read_error : have == std::string(3 << 19, 'x') + "\r\n")
          << "input " << why << " at step " << n << "\n have " << visible(raised) << "\n want "
          << visible(cannot_open) << " or " << visible(read_error) << " or the whole text";
      // Nothing stays open: a save can take the file at once.
      EXPECT_FALSE(test::raised_by([&] { host::FileReplacement probe(f.drives(), name); }))
          << "input " << why << " at step " << n;
    });
    EXPECT_TRUE(saw_open) << "input " << why << ": no fault reached the open";
    EXPECT_TRUE(fault.error == EINTR ? got_past >= 1 : saw_read)
        << "input " << why << ": the reads were " << (fault.error == EINTR ? "not tried again" : "never reached");
  }
}

// EEXIST: a name drawn for the new file is taken, and the save draws
// another. EPERM: the process may not give the new file the target's owner
// or group (POSIX), and the save goes on without. Any other step fails the
// save with the old memo in place.
TEST(HostFiles, save_faults_that_a_save_gets_past) {
  struct Case {
    int error;
    Hosts hosts;
  };
  const Case cases[] = {{EEXIST, Hosts::both}, {EPERM, Hosts::posix}};
  for (const Case& c : cases) {
    if (!test::runs_here(c.hosts)) continue;
    test::HostFiles f;
    const std::string name = f.name("Memos\\7890.rtf");
    const std::filesystem::path path = f.path("Memos\\7890.rtf");
    const std::string why = test::fault_reason(c.error);
    int got_past = 0;
    test::sweep_each_fault(c.error, [&] { test::save(f.drives(), name, "new memo\r\n"); },
                           [&](int n, const std::optional<test::Raised>& raised) {
      const std::string stored = test::read_file(path);
      if (!raised) ++got_past;
      EXPECT_TRUE((!raised && stored == "new memo\r\n") ||
                  ((raised == test::create_error(name, why) || raised == test::write_error()) &&
                   stored == "old memo\r\n"))
          << "input " << why << " at step " << n << "\n have " << visible(raised) << " stored " << visible(stored);
      EXPECT_EQ(visible(test::names_in(f.path("Memos"))), visible(std::set<std::string>{"7890.rtf"}))
          << "input " << why << " at step " << n;
      test::write_file(path, "old memo\r\n");
    });
    EXPECT_GE(got_past, 1) << "input " << why << ": no step was got past";
  }
}

// ---------------------------------------------------------------- new files of saves

TEST(HostFiles, planted_names_never_block_or_redirect_a_save) {
  test::HostFiles f;
  const std::filesystem::path memos = f.path("Memos");
  test::write_file(f.path("victim.txt"), "victim\n");
  // Every name the earlier scheme could give (".<name>.<process>-<n>.tmp")
  // for this process, and names of any other predictable shape; on POSIX
  // every other one is a link to another file.
  const std::string process = std::to_string(test::process_id());
  std::set<std::string> planted;
  for (int n = 0; n <= 200; ++n) planted.insert(".7890.rtf." + process + "-" + std::to_string(n) + ".tmp");
  for (std::string name : {".7890.rtf.tmp", ".7890.rtf..tmp", ".7890.rtf.0000000000000000.tmp",
                           ".7890.rtf.ffffffffffffffff.tmp", ".7890.rtf.0.tmp", "7890.rtf.tmp", ".7890.rtf.1-0.tmp"}) {
    planted.insert(name);
  }
  bool link = false;
  for (const std::string& name : planted) {
    if (test::kPosixHost && (link = !link)) {
      std::filesystem::create_symlink("../victim.txt", memos / name);
    } else {
      test::write_file(memos / name, "planted");
    }
  }
  for (int i = 0; i < 20; ++i) {
    const std::string text = "memo " + std::to_string(i) + "\r\n";
    std::optional<test::Raised> raised =
        test::raised_by([&] { test::save(f.drives(), f.name("Memos\\7890.rtf"), text); });
    std::optional<test::Raised> fresh =
        test::raised_by([&] { test::save(f.drives(), f.name("Memos\\new" + std::to_string(i) + ".rtf"), text); });
    ASSERT_TRUE(!raised && !fresh && test::read_file(memos / "7890.rtf") == text)
        << "save " << i << "\n have " << visible(raised) << " " << visible(fresh) << " "
        << visible(test::read_file(memos / "7890.rtf"));
  }
  EXPECT_EQ(visible(test::read_file(f.path("victim.txt"))), visible("victim\n"));
  std::set<std::string> want = planted;
  want.insert("7890.rtf");
  for (int i = 0; i < 20; ++i) want.insert("new" + std::to_string(i) + ".rtf");
  EXPECT_EQ(visible(test::names_in(memos)), visible(want)) << "the planted names stay, and no new file is left";
}

TEST(HostFiles, save_removes_new_files_killed_saves_left_over_an_hour_ago) {
  test::HostFiles f;
  const std::filesystem::path memos = f.path("Memos");
  test::write_file(f.path("victim.txt"), "victim\n");
  std::filesystem::create_directory(memos / ".7890.rtf.00000000000000dd.tmp");
  if (test::kPosixHost) std::filesystem::create_symlink("../victim.txt", memos / ".7890.rtf.00000000000000ee.tmp");
  struct Case {
    std::string name;
    int age_seconds;
    bool removed;
    Hosts hosts = Hosts::both;
  };
  const Case cases[] = {
      {".7890.rtf.0123456789abcdef.tmp", 2 * 3600, true},      // left by a save ended outright
      {".7890.rtf.4242-0.tmp", 2 * 3600, true},                // the earlier name scheme
      {".7890.rtf.fedcba9876543210.tmp", 3600 + 60, true},
      {".7890.rtf.00000000000000aa.tmp", 3600 - 60, false},    // maybe another save in progress
      {".7890.rtf.00000000000000bb.tmp", 0, false},
      {".other.rtf.0123456789abcdef.tmp", 2 * 3600, false},    // another memo's
      {".7890.rtf.notes.tmp", 2 * 3600, false},               // not a name a save makes
      {".7890.rtf.0123456789ABCDEF.tmp", 2 * 3600, false, Hosts::posix},  // the same name as above on Windows
      {".7890.rtf.0123456789abcdef.tmp.bak", 2 * 3600, false},
      {"7890.rtf.0123456789abcdef.tmp", 2 * 3600, false},
      {".7890.rtf.00000000000000dd.tmp", 2 * 3600, false},     // a directory
      {".7890.rtf.00000000000000ee.tmp", 2 * 3600, false, Hosts::posix},  // a link (made on POSIX only)
  };
  for (const Case& c : cases) {
    if (!test::runs_here(c.hosts)) continue;
    if (!std::filesystem::exists(std::filesystem::symlink_status(memos / c.name))) {
      test::write_file(memos / c.name, "left");
    }
    test::age(memos / c.name, c.age_seconds);
  }
  test::save(f.drives(), f.name("Memos\\7890.rtf"), "new memo\r\n");
  for (const Case& c : cases) {
    if (!test::runs_here(c.hosts)) continue;
    const bool removed = !std::filesystem::exists(std::filesystem::symlink_status(memos / c.name));
    EXPECT_EQ(removed, c.removed) << "input " << c.name << " aged " << c.age_seconds << " s\n have "
                                  << (removed ? "removed" : "kept") << "\n want " << (c.removed ? "removed" : "kept");
  }
  EXPECT_EQ(visible(test::read_file(memos / "7890.rtf")), visible("new memo\r\n"));
  EXPECT_EQ(visible(test::read_file(f.path("victim.txt"))), visible("victim\n"));
}
