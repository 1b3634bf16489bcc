// The POSIX host layer: relative host names, the open and create messages,
// sharing between handles, the existence test, names that hold a NUL, and
// saves that fail at every point where the system could fail them.

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fault_sweep.h"
#include "host/faults.h"
#include "host/host.h"
#include "scratch_drives.h"
#include "test_support.h"
#include "textfile/line_list.h"

using namespace std::literals;
using test::visible;

namespace {

// Runs the test in a fresh current directory and goes back afterwards.
class InScratchDirectory {
 public:
  InScratchDirectory() : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(drives_.c());
    char buffer[4096];
    cwd_ = ::getcwd(buffer, sizeof buffer);
  }
  ~InScratchDirectory() { std::filesystem::current_path(old_); }
  const std::string& cwd() const { return cwd_; }

 private:
  test::ScratchDrives drives_;
  std::filesystem::path old_;
  std::string cwd_;
};

}  // namespace

TEST(HostNames, full_name_resolves_relative_host_names_against_cwd) {
  InScratchDirectory here;
  const std::string cwd = here.cwd();
  const std::string parent = cwd.substr(0, cwd.rfind('/'));
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"memos/7890.rtf", cwd + "/memos/7890.rtf"},
      {"memos\\7890.rtf", cwd + "/memos/7890.rtf"},
      {"./x", cwd + "/x"},
      {".", cwd},
      {"../x", parent + "/x"},
      {"x. ", cwd + "/x. "},
      {"/srv/memos/../x", "/srv/x"},
      {"C:/Memos.//x/../7890.rtf", "C:\\Memos\\7890.rtf"},
      {"\\\\server\\share\\x", "\\\\server\\share\\x"},
  };
  for (const Case& c : cases) {
    std::string have = host::full_name(c.name);
    EXPECT_EQ(have, c.want) << "input " << visible(c.name) << " in " << visible(cwd) << "\n have " << visible(have)
                            << "\n want " << visible(c.want);
  }
}

namespace {

// Every file and directory below `root` with its bytes, to show that a
// failed operation created, changed or removed nothing.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string name = entry.path().lexically_relative(root).generic_string();
    if (entry.is_regular_file()) {
      files[name] = test::read_file(entry.path());
    } else {
      files[name] = entry.is_directory() ? "<dir>" : "<other>";
    }
  }
  return files;
}

std::string visible(const std::map<std::string, std::string>& files) {
  std::string out;
  for (const auto& [name, bytes] : files) out += "\n   " + name + " " + test::visible(bytes);
  return out;
}

// The fixture every table below starts from, on drive C:.
class Fixture {
 public:
  Fixture() {
    std::filesystem::create_directories(drives.c("Memos"));
    test::write_file(drives.c("Memos/7890.rtf"), "old memo\r\n");
    std::filesystem::create_directory(drives.c("dir"));
    test::write_file(drives.c("file.txt"), "file");
    test::write_file(drives.c("x.txt"), "x");
    test::write_file(drives.c("ro.txt"), "read-only");
    std::filesystem::permissions(drives.c("ro.txt"), std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::group_read |
                                                         std::filesystem::perms::others_read);
    ::mkfifo(drives.c("fifo").c_str(), 0666);
  }

  test::ScratchDrives drives;
};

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

TEST(HostFiles, open_failures_name_the_absolute_file_and_the_reason) {
  Fixture f;
  const std::string host_missing = f.drives.c("nope.rtf").string();
  struct Case {
    std::string name;
    test::Raised raised;
  };
  const Case cases[] = {
      {"C:\\Memos\\nope.rtf", test::open_error("C:\\Memos\\nope.rtf", "No such file or directory")},
      {"C:/Memos.//x/../nope.rtf. ", test::open_error("C:\\Memos\\nope.rtf", "No such file or directory")},
      {"c:\\Memos\\nope.rtf", test::open_error("c:\\Memos\\nope.rtf", "No such file or directory")},
      {"C:\\MEMOS\\7890.RTF", test::open_error("C:\\MEMOS\\7890.RTF", "No such file or directory")},
      {"C:\\Memos\\*.rtf", test::open_error("C:\\Memos\\*.rtf", "No such file or directory")},
      {"D:\\x.txt", test::open_error("D:\\x.txt", "No such file or directory")},
      {host_missing, test::open_error(host_missing, "No such file or directory")},
      {"\\\\server\\share\\x.rtf", test::open_error("\\\\server\\share\\x.rtf", "No such file or directory")},
      // Windows refuses to open a directory as a file; so does this host.
      {"C:\\dir", test::open_error("C:\\dir", "Is a directory")},
      {"C:\\dir\\", test::open_error("C:\\dir\\", "Is a directory")},
      {"C:\\", test::open_error("C:\\", "Is a directory")},
      {"C:\\file.txt\\x", test::open_error("C:\\file.txt\\x", "Not a directory")},
      // Invalid names: a NUL (shown in the message), a ".." left after folding.
      {"C:\\x.txt\0"s, test::open_error("C:\\x.txt\0"s, "Invalid argument")},
      {"C:\\x.txt\0.rtf"s, test::open_error("C:\\x.txt\0.rtf"s, "Invalid argument")},
      {"C:\\...\\x.txt", test::open_error("C:\\..\\x.txt", "Invalid argument")},
      {"C:\\dir\\...\\x.txt", test::open_error("C:\\dir\\..\\x.txt", "Invalid argument")},
      // Something that is no file at all, refused without waiting for a writer.
      {"C:\\fifo", test::open_error("C:\\fifo", "Invalid argument")},
  };
  const auto before = snapshot(f.drives.root());
  for (const Case& c : cases) {
    std::optional<test::Raised> raised = test::raised_by([&] { host::InputFile::open(c.name); });
    EXPECT_EQ(visible(raised), visible(c.raised)) << "input " << visible(c.name);
  }
  EXPECT_EQ(visible(snapshot(f.drives.root())), visible(before));
}

TEST(HostFiles, create_failures_create_nothing) {
  Fixture f;
  struct Case {
    std::string name;
    test::Raised raised;
  };
  const Case cases[] = {
      {"C:\\Nowhere\\7890.rtf", test::create_error("C:\\Nowhere\\7890.rtf", "No such file or directory")},
      {"C:/Nowhere./7890.rtf", test::create_error("C:\\Nowhere\\7890.rtf", "No such file or directory")},
      {"D:\\7890.rtf", test::create_error("D:\\7890.rtf", "No such file or directory")},
      {"\\\\server\\share\\7890.rtf", test::create_error("\\\\server\\share\\7890.rtf", "No such file or directory")},
      {"C:\\dir", test::create_error("C:\\dir", "Is a directory")},
      {"C:\\Memos\\", test::create_error("C:\\Memos\\", "Is a directory")},
      {"C:\\", test::create_error("C:\\", "Is a directory")},
      {"C:\\file.txt\\7890.rtf", test::create_error("C:\\file.txt\\7890.rtf", "Not a directory")},
      {"C:\\ro.txt", test::create_error("C:\\ro.txt", "Permission denied")},
      {"C:\\x.txt\0"s, test::create_error("C:\\x.txt\0"s, "Invalid argument")},
      {"C:\\Memos\\7890.rtf\0.bak"s, test::create_error("C:\\Memos\\7890.rtf\0.bak"s, "Invalid argument")},
      {"C:\\...\\x.txt", test::create_error("C:\\..\\x.txt", "Invalid argument")},
      {"C:\\Memos\\...", test::create_error("C:\\Memos\\", "Is a directory")},
      {"C:\\fifo", test::create_error("C:\\fifo", "Invalid argument")},
  };
  const auto before = snapshot(f.drives.root());
  for (const Case& c : cases) {
    std::optional<test::Raised> raised = test::raised_by([&] { save(c.name, "new"); });
    auto after = snapshot(f.drives.root());
    EXPECT_TRUE(raised == c.raised && after == before)
        << "input " << visible(c.name) << "\n have " << visible(raised) << "\n files" << visible(after)
        << "\n want " << visible(c.raised) << "\n files" << visible(before);
  }
}

TEST(HostFiles, save_replaces_the_file_keeping_its_permissions) {
  Fixture f;
  std::filesystem::permissions(f.drives.c("x.txt"), std::filesystem::perms(0640));
  save("C:\\x.txt", "new");
  EXPECT_EQ(test::read_file(f.drives.c("x.txt")), "new");
  EXPECT_EQ(std::filesystem::status(f.drives.c("x.txt")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));
  // A host name reaches the same file.
  save(f.drives.c("x.txt").string(), "newer");
  EXPECT_EQ(test::read_file(f.drives.c("x.txt")), "newer");
}

TEST(HostFiles, save_without_commit_leaves_the_file_as_it_was) {
  Fixture f;
  const auto before = snapshot(f.drives.root());
  {
    host::FileReplacement file("C:\\Memos\\7890.rtf");
    file.write("half of a new memo");
  }
  {
    host::FileReplacement file("C:\\Memos\\new.rtf");
    file.write("a new memo");
  }
  EXPECT_EQ(visible(snapshot(f.drives.root())), visible(before));
}

TEST(HostFiles, readers_share_a_file_and_a_save_needs_it_alone) {
  Fixture f;
  const std::string name = "C:\\Memos\\7890.rtf";
  const test::Raised cannot_create = test::create_error(name, "Resource temporarily unavailable");
  const test::Raised cannot_open = test::open_error(name, "Resource temporarily unavailable");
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
    std::string stored = test::read_file(f.drives.c("Memos/7890.rtf"));
    EXPECT_TRUE(raised == c.raised && stored == "old memo\r\n" && (raised || c.then != "read" || read == stored))
        << "input " << c.held_by << " holds the file, then " << c.then << "\n have " << visible(raised)
        << " stored " << visible(stored) << "\n want " << visible(c.raised) << " stored \"old memo<CR><LF>\"";
    // Once the holder lets go, a save goes through.
    reader.reset();
    saving.reset();
    save(name, "old memo\r\n");
  }
  EXPECT_EQ(visible(test::names_in(f.drives.c("Memos"))), visible(std::set<std::string>{"7890.rtf"}));
}

TEST(HostFiles, existence_test_answers_whether_the_file_exists) {
  Fixture f;
  test::write_file(f.drives.c(".hidden"), "h");
  test::write_file(f.drives.c("old.txt"), "1979");
  std::tm t{};
  t.tm_year = 79;
  t.tm_mon = 5;
  t.tm_mday = 1;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  const utimbuf times{std::mktime(&t), std::mktime(&t)};
  ASSERT_EQ(::utime(f.drives.c("old.txt").c_str(), &times), 0);
  const std::string host_file = f.drives.c("file.txt").string();
  struct Case {
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {"C:\\file.txt", true},
      {"c:\\file.txt", true},
      {"C:/file.txt", true},
      {"C:\\dir\\..\\file.txt", true},
      {"C:\\file.txt. ", true},
      {host_file, true},
      {"C:\\.hidden", true},
      // A file's date plays no part.
      {"C:\\old.txt", true},
      {"C:\\missing.txt", false},
      {"C:\\FILE.TXT", false},
      // Directories, a final separator, the empty name.
      {"C:\\dir", false},
      {"C:\\dir\\", false},
      {"C:\\", false},
      {"C:", false},
      {"C:\\file.txt\\", false},
      {"C:\\file.txt/", false},
      {"", false},
      // No file bears a name with a wildcard.
      {"C:\\*.txt", false},
      {"C:\\file.tx?", false},
      {"C:\\*", false},
      {"C:\\dir\\*", false},
      // Invalid names, even when the part before the NUL exists.
      {"C:\\file.txt\0"s, false},
      {"C:\\file.txt\0.xml"s, false},
      {"C:\\...\\file.txt", false},
      {"\\\\server\\share\\file.txt", false},
  };
  for (const Case& c : cases) {
    bool have = host::file_exists(c.name);
    EXPECT_EQ(have, c.want) << "input " << visible(c.name) << "\n have " << have << "\n want " << c.want;
  }
}

TEST(HostFiles, nul_in_a_name_never_touches_the_file_before_it) {
  Fixture f;
  const auto before = snapshot(f.drives.root());
  textfile::LineList list;
  list.set_text("overwritten");
  EXPECT_EQ(visible(test::raised_by([&] { list.save_to_file("C:\\x.txt\0"s); })),
            visible(test::create_error("C:\\x.txt\0"s, "Invalid argument")));
  EXPECT_EQ(visible(test::raised_by([&] { list.load_from_file("C:\\x.txt\0"s); })),
            visible(test::open_error("C:\\x.txt\0"s, "Invalid argument")));
  EXPECT_FALSE(host::file_exists("C:\\x.txt\0"s));
  const std::string host_name = f.drives.c("x.txt").string() + "\0"s;
  EXPECT_EQ(visible(test::raised_by([&] { save(host_name, "overwritten"); })),
            visible(test::create_error(host_name, "Invalid argument")));
  EXPECT_EQ(visible(snapshot(f.drives.root())), visible(before));
}

namespace {

// The memo saved under faults: large enough to take several writes.
std::string big_memo() {
  std::string text;
  for (int i = 0; text.size() < 700 * 1024; ++i) text += "line " + std::to_string(i) + std::string(90, '.') + "\n";
  return text;
}

}  // namespace

TEST(HostFiles, save_failing_at_each_step_keeps_the_old_memo) {
  Fixture f;
  const std::string name = "C:\\Memos\\7890.rtf";
  const std::string text = big_memo();
  textfile::LineList list;
  list.set_text(text);
  const test::Raised cannot_create = test::create_error(name, "No space left on device");
  bool saw_create = false;
  bool saw_write = false;
  const int steps = test::sweep_faults(ENOSPC, [&] { list.save_to_file(name); }, [&](int n, const test::Raised& raised) {
    saw_create |= raised == cannot_create;
    saw_write |= raised == test::write_error();
    EXPECT_TRUE(raised == cannot_create || raised == test::write_error())
        << "fault at step " << n << "\n have " << visible(raised) << "\n want " << visible(cannot_create) << " or "
        << visible(test::write_error());
    EXPECT_EQ(visible(test::read_file(f.drives.c("Memos/7890.rtf"))), visible("old memo\r\n"))
        << "fault at step " << n;
    EXPECT_EQ(visible(test::names_in(f.drives.c("Memos"))), visible(std::set<std::string>{"7890.rtf"}))
        << "fault at step " << n;
  });
  EXPECT_TRUE(saw_create && saw_write) << "faults reached both the create and the write steps";
  textfile::LineList stored;
  stored.set_text(text);
  EXPECT_TRUE(test::read_file(f.drives.c("Memos/7890.rtf")) == stored.text()) << "after " << steps << " steps";
  EXPECT_EQ(visible(test::names_in(f.drives.c("Memos"))), visible(std::set<std::string>{"7890.rtf"}));
}

TEST(HostFiles, load_failing_at_each_step_leaves_nothing_open) {
  Fixture f;
  const std::string name = "C:\\Memos\\7890.rtf";
  const std::string text = std::string(3 << 19, 'x') + "\n";  // more than one read
  test::write_file(f.drives.c("Memos/7890.rtf"), text);
  const test::Raised cannot_open = test::open_error(name, "Input/output error");
  const test::Raised read_error{"ReadError", "EReadError", "Stream read error"};
  bool saw_open = false;
  bool saw_read = false;
  std::string have;
  auto load = [&] {
    textfile::LineList list;
    list.load_from_file(name);
    have = list.text();
  };
  const int steps = test::sweep_faults(EIO, load, [&](int n, const test::Raised& raised) {
    saw_open |= raised == cannot_open;
    saw_read |= raised == read_error;
    EXPECT_TRUE(raised == cannot_open || raised == read_error)
        << "fault at step " << n << "\n have " << visible(raised) << "\n want " << visible(cannot_open) << " or "
        << visible(read_error);
    // Nothing stays locked: a save can take the file at once.
    host::FileReplacement probe(name);
  });
  EXPECT_TRUE(saw_open && saw_read) << "faults reached both the open and the read steps";
  EXPECT_TRUE(have == std::string(3 << 19, 'x') + "\r\n") << "after " << steps << " steps";
}

// On a network file system a memo replaced through another host leaves this
// host's handle stale: the open, or a deferred open's first lock, fails with
// ESTALE. Such an open is tried once more, for loads and for a save's open
// of its target; a second stale handle, or any other failure, is reported.
TEST(HostFiles, stale_handle_is_tried_once_more) {
  const std::string name = "C:\\Memos\\7890.rtf";
  enum class Op { load, save };
  struct Case {
    const char* what;
    Op op;
    int step;  // the file operation that fails: 1 the open, 2 its lock
    int error;
    int times;  // how many operations in a row fail
    bool succeeds;
    const char* reason;
  };
  const Case cases[] = {
      {"load, stale open", Op::load, 1, ESTALE, 1, true, ""},
      {"load, stale lock", Op::load, 2, ESTALE, 1, true, ""},
      {"load, stale twice", Op::load, 1, ESTALE, 2, false, "Stale file handle"},
      {"load, stale lock then open", Op::load, 2, ESTALE, 2, false, "Stale file handle"},
      {"load, other failure", Op::load, 1, EIO, 1, false, "Input/output error"},
      {"save, stale open", Op::save, 1, ESTALE, 1, true, ""},
      {"save, stale lock", Op::save, 2, ESTALE, 1, true, ""},
      {"save, stale twice", Op::save, 1, ESTALE, 2, false, "Stale file handle"},
      {"save, other failure", Op::save, 2, EIO, 1, false, "Input/output error"},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::string loaded;
    host::faults::reset();
    host::faults::fail_nth(c.step, c.error, c.times);
    std::optional<test::Raised> raised = test::raised_by([&] {
      if (c.op == Op::load) {
        host::InputFile file = host::InputFile::open(name);
        loaded = read_all(file);
      } else {
        save(name, "new memo\r\n");
      }
    });
    host::faults::reset();
    std::optional<test::Raised> want;
    if (!c.succeeds) {
      want = c.op == Op::load ? test::open_error(name, c.reason) : test::create_error(name, c.reason);
    }
    EXPECT_EQ(visible(raised), visible(want)) << c.what;
    const bool saved = c.op == Op::save && c.succeeds;
    EXPECT_EQ(visible(test::read_file(f.drives.c("Memos/7890.rtf"))), visible(saved ? "new memo\r\n" : "old memo\r\n"))
        << c.what;
    if (c.op == Op::load && c.succeeds) {
      EXPECT_EQ(visible(loaded), visible("old memo\r\n")) << c.what;
    }
    EXPECT_EQ(visible(test::names_in(f.drives.c("Memos"))), visible(std::set<std::string>{"7890.rtf"})) << c.what;
    // Nothing stays locked: a save can take the file at once.
    EXPECT_FALSE(test::raised_by([&] { host::FileReplacement probe(name); })) << c.what;
  }
}
