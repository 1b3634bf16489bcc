// The POSIX host layer: relative host names, the open and create messages,
// sharing between handles, the existence test, names that hold a NUL, saves
// that fail at every point where the system could fail them, links standing
// as a memo's name, the permissions and owner a save keeps, and the new
// files of saves: their names, stop signals during a save, and what a
// process killed outright left behind.

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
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
#include "tests/line_list_text.h"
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
    if (entry.is_symlink()) {
      files[name] = "<link to " + std::filesystem::read_symlink(entry.path()).string() + ">";
    } else if (entry.is_regular_file()) {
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
  EXPECT_TRUE(test::read_file(f.drives.c("Memos/7890.rtf")) == tests::text_of(stored)) << "after " << steps << " steps";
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
    have = tests::text_of(list);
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

// Sets a file's times `seconds_ago` into the past, without following a link.
void age(const std::filesystem::path& path, int seconds_ago) {
  const timeval now_less{::time(nullptr) - seconds_ago, 0};
  const timeval times[2] = {now_less, now_less};
  if (::lutimes(path.c_str(), times) != 0) ADD_FAILURE() << "cannot date " << path;
}

}  // namespace

TEST(HostFiles, memo_named_by_a_link_is_neither_read_nor_replaced) {
  Fixture f;
  test::write_file(f.drives.c("secret.txt"), "secret\n");
  std::filesystem::create_symlink("../secret.txt", f.drives.c("Memos/1.rtf"));
  std::filesystem::create_symlink(f.drives.c("secret.txt"), f.drives.c("Memos/2.rtf"));
  std::filesystem::create_symlink("missing.rtf", f.drives.c("Memos/3.rtf"));
  std::filesystem::create_symlink("../dir", f.drives.c("Memos/4.rtf"));
  std::filesystem::create_symlink("1.rtf", f.drives.c("Memos/5.rtf"));
  const std::string loop = "Too many levels of symbolic links";
  struct Case {
    std::string name;
    std::string full;
  };
  const Case cases[] = {
      {"C:\\Memos\\1.rtf", "C:\\Memos\\1.rtf"},                // relative link to a file elsewhere
      {"C:/Memos/./2.rtf. ", "C:\\Memos\\2.rtf"},             // absolute link, any spelling of the name
      {"C:\\Memos\\3.rtf", "C:\\Memos\\3.rtf"},                // a link to nothing (a save would create it)
      {"C:\\Memos\\4.rtf", "C:\\Memos\\4.rtf"},                // a link to a directory
      {"C:\\Memos\\5.rtf", "C:\\Memos\\5.rtf"},                // a link to a link
      {f.drives.c("Memos/1.rtf").string(), f.drives.c("Memos/1.rtf").string()},  // a host name
  };
  const auto before = snapshot(f.drives.root());
  for (const Case& c : cases) {
    std::optional<test::Raised> loaded = test::raised_by([&] {
      textfile::LineList list;
      list.load_from_file(c.name);
    });
    std::optional<test::Raised> saved = test::raised_by([&] { save(c.name, "the caller's text\n"); });
    auto after = snapshot(f.drives.root());
    EXPECT_TRUE(loaded == test::open_error(c.full, loop) && saved == test::create_error(c.full, loop) &&
                after == before)
        << "input " << visible(c.name) << "\n have " << visible(loaded) << "\n      " << visible(saved)
        << "\n files" << visible(after) << "\n want " << visible(test::open_error(c.full, loop)) << "\n      "
        << visible(test::create_error(c.full, loop)) << "\n files" << visible(before);
  }
}

TEST(HostFiles, links_above_a_memo_and_in_the_operators_tree_are_followed) {
  Fixture f;
  // A directory reached through a link holds memos as any other does.
  std::filesystem::create_directory_symlink("Memos", f.drives.c("Linked"));
  save("C:\\Linked\\7890.rtf", "through a linked directory\r\n");
  EXPECT_EQ(visible(test::read_file(f.drives.c("Memos/7890.rtf"))), visible("through a linked directory\r\n"));
  EXPECT_TRUE(std::filesystem::is_symlink(f.drives.c("Linked")));
  {
    textfile::LineList list;
    list.load_from_file("C:\\Linked\\7890.rtf");
    EXPECT_EQ(visible(tests::text_of(list)), visible("through a linked directory\r\n"));
  }
  // A file the operator placed through a link is read where it points.
  std::filesystem::create_symlink("Memos/7890.rtf", f.drives.c("sheet.xml"));
  textfile::LineList sheet;
  sheet.load_from_file("C:\\sheet.xml", host::OwnName::may_be_link);
  EXPECT_EQ(visible(tests::text_of(sheet)), visible("through a linked directory\r\n"));
}

TEST(HostFiles, save_keeps_permission_bits_but_never_the_special_ones) {
  Fixture f;
  const mode_t old_umask = ::umask(022);
  struct Case {
    mode_t mode;
    mode_t want;
  };
  const Case cases[] = {
      {0600, 0600}, {0640, 0640}, {0644, 0644}, {0664, 0664}, {0666, 0666},
      {04755, 0755}, {02775, 0775}, {01666, 0666}, {0200, 0200},
  };
  const std::filesystem::path path = f.drives.c("Memos/7890.rtf");
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::optional<test::Raised> raised = test::raised_by([&] { save("C:\\Memos\\7890.rtf", "new memo\r\n"); });
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_TRUE(!raised && (st.st_mode & 07777) == c.want && test::read_file(path) == "new memo\r\n")
        << std::oct << "input mode 0" << c.mode << "\n have " << visible(raised) << " mode 0" << (st.st_mode & 07777)
        << "\n want mode 0" << c.want;
  }
  ::umask(old_umask);
}

TEST(HostFiles, new_memo_gets_0666_less_the_umask) {
  Fixture f;
  const mode_t old_umask = ::umask(0);
  struct Case {
    mode_t umask;
    mode_t want;
  };
  const Case cases[] = {{022, 0644}, {002, 0664}, {027, 0640}, {077, 0600}, {0, 0666}};
  for (const Case& c : cases) {
    std::filesystem::remove(f.drives.c("Memos/new.rtf"));
    ::umask(c.umask);
    std::optional<test::Raised> raised = test::raised_by([&] { save("C:\\Memos\\new.rtf", "new\r\n"); });
    ::umask(0);
    struct stat st {};
    ::stat(f.drives.c("Memos/new.rtf").c_str(), &st);
    EXPECT_TRUE(!raised && (st.st_mode & 07777) == c.want)
        << std::oct << "input umask 0" << c.umask << "\n have " << visible(raised) << " mode 0"
        << (st.st_mode & 07777) << "\n want mode 0" << c.want;
  }
  ::umask(old_umask);
}

TEST(HostFiles, new_file_is_its_owners_alone_until_it_is_written) {
  Fixture f;
  const mode_t old_umask = ::umask(0);
  ::chmod(f.drives.c("Memos/7890.rtf").c_str(), 0666);
  host::FileReplacement file("C:\\Memos\\7890.rtf");
  file.write("a private text\r\n");
  const std::set<std::string> temps = temp_files_in(f.drives.c("Memos"));
  ASSERT_EQ(temps.size(), 1u) << visible(temps);
  struct stat st {};
  ::stat(f.drives.c("Memos/" + *temps.begin()).c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << "mode 0" << (st.st_mode & 07777);
  file.commit();
  ::stat(f.drives.c("Memos/7890.rtf").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0666u) << std::oct << "mode 0" << (st.st_mode & 07777);
  ::umask(old_umask);
}

TEST(HostFiles, save_keeps_owner_and_group_when_the_process_may) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
  Fixture f;
  const std::filesystem::path path = f.drives.c("Memos/7890.rtf");
  struct Case {
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  const Case cases[] = {{4321, 8765, 0640}, {0, 8765, 0660}, {4321, 0, 04755}, {0, 0, 0644}};
  for (const Case& c : cases) {
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::optional<test::Raised> raised = test::raised_by([&] { save("C:\\Memos\\7890.rtf", "new memo\r\n"); });
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_TRUE(!raised && st.st_uid == c.owner && st.st_gid == c.group && (st.st_mode & 07777) == (c.mode & 0777))
        << std::oct << "input " << std::dec << c.owner << ":" << c.group << std::oct << " mode 0" << c.mode
        << "\n have " << visible(raised) << " " << std::dec << st.st_uid << ":" << st.st_gid << std::oct
        << " mode 0" << (st.st_mode & 07777);
  }
}

TEST(HostFiles, planted_names_never_block_or_redirect_a_save) {
  Fixture f;
  test::write_file(f.drives.c("victim.txt"), "victim\n");
  const std::filesystem::path memos = f.drives.c("Memos");
  // Every name the earlier scheme could give (".<name>.<pid>-<n>.tmp") for
  // this process, as files and as links to another file; and names of any
  // other predictable shape.
  const std::string pid = std::to_string(::getpid());
  std::set<std::string> planted;
  for (int n = 0; n <= 200; ++n) {
    std::string name = ".7890.rtf." + pid + "-" + std::to_string(n) + ".tmp";
    if (n % 2 == 0) {
      test::write_file(memos / name, "planted");
    } else {
      std::filesystem::create_symlink("../victim.txt", memos / name);
    }
    planted.insert(name);
  }
  for (std::string name : {".7890.rtf.tmp", ".7890.rtf..tmp", ".7890.rtf.0000000000000000.tmp",
                           ".7890.rtf.ffffffffffffffff.tmp", ".7890.rtf.0.tmp", "7890.rtf.tmp", ".7890.rtf.1-0.tmp"}) {
    std::filesystem::create_symlink("../victim.txt", memos / name);
    planted.insert(name);
  }
  for (int i = 0; i < 20; ++i) {
    const std::string text = "memo " + std::to_string(i) + "\r\n";
    std::optional<test::Raised> raised = test::raised_by([&] { save("C:\\Memos\\7890.rtf", text); });
    std::optional<test::Raised> fresh =
        test::raised_by([&] { save("C:\\Memos\\new" + std::to_string(i) + ".rtf", text); });
    ASSERT_TRUE(!raised && !fresh && test::read_file(memos / "7890.rtf") == text)
        << "save " << i << "\n have " << visible(raised) << " " << visible(fresh) << " "
        << visible(test::read_file(memos / "7890.rtf"));
  }
  EXPECT_EQ(visible(test::read_file(f.drives.c("victim.txt"))), visible("victim\n"));
  std::set<std::string> want = planted;
  want.insert("7890.rtf");
  for (int i = 0; i < 20; ++i) want.insert("new" + std::to_string(i) + ".rtf");
  EXPECT_EQ(visible(test::names_in(memos)), visible(want)) << "the planted names stay, and no new file is left";
}

TEST(HostFiles, save_removes_new_files_killed_saves_left_over_an_hour_ago) {
  Fixture f;
  const std::filesystem::path memos = f.drives.c("Memos");
  test::write_file(f.drives.c("victim.txt"), "victim\n");
  std::filesystem::create_directory(memos / ".7890.rtf.00000000000000dd.tmp");
  std::filesystem::create_symlink("../victim.txt", memos / ".7890.rtf.00000000000000ee.tmp");
  struct Case {
    std::string name;
    int age_seconds;
    bool removed;
  };
  const Case cases[] = {
      {".7890.rtf.0123456789abcdef.tmp", 2 * 3600, true},      // left by a killed save
      {".7890.rtf.4242-0.tmp", 2 * 3600, true},                // the earlier name scheme
      {".7890.rtf.fedcba9876543210.tmp", 3600 + 60, true},
      {".7890.rtf.00000000000000aa.tmp", 3600 - 60, false},    // maybe another save in progress
      {".7890.rtf.00000000000000bb.tmp", 0, false},
      {".other.rtf.0123456789abcdef.tmp", 2 * 3600, false},    // another memo's
      {".7890.rtf.notes.tmp", 2 * 3600, false},               // not a name a save makes
      {".7890.rtf.0123456789ABCDEF.tmp", 2 * 3600, false},
      {".7890.rtf.0123456789abcdef.tmp.bak", 2 * 3600, false},
      {"7890.rtf.0123456789abcdef.tmp", 2 * 3600, false},
      {".7890.rtf.00000000000000dd.tmp", 2 * 3600, false},     // a directory
      {".7890.rtf.00000000000000ee.tmp", 2 * 3600, false},     // a link
  };
  for (const Case& c : cases) {
    if (!std::filesystem::exists(std::filesystem::symlink_status(memos / c.name))) {
      test::write_file(memos / c.name, "left");
    }
    age(memos / c.name, c.age_seconds);
  }
  save("C:\\Memos\\7890.rtf", "new memo\r\n");
  for (const Case& c : cases) {
    const bool removed = !std::filesystem::exists(std::filesystem::symlink_status(memos / c.name));
    EXPECT_EQ(removed, c.removed) << "input " << c.name << " aged " << c.age_seconds << " s\n have "
                                  << (removed ? "removed" : "kept") << "\n want " << (c.removed ? "removed" : "kept");
  }
  EXPECT_EQ(visible(test::read_file(memos / "7890.rtf")), visible("new memo\r\n"));
  EXPECT_EQ(visible(test::read_file(f.drives.c("victim.txt"))), visible("victim\n"));
}

TEST(HostFiles, stop_signal_during_a_save_leaves_a_whole_memo_and_no_new_file) {
  Fixture f;
  const std::filesystem::path memos = f.drives.c("Memos");
  const std::string half(2 << 20, 'a');
  const std::string text = half + std::string(2 << 20, 'b');
  // A child that dies before it reads the word must not end the test.
  const auto old_sigpipe = ::signal(SIGPIPE, SIG_IGN);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    for (bool commit : {true, false}) {
      test::write_file(memos / "7890.rtf", "old memo\r\n");
      int written[2];
      int go[2];
      ASSERT_EQ(::pipe(written), 0);
      ASSERT_EQ(::pipe(go), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The child saves half the memo, says so, waits for the word, and
        // then finishes (or abandons) the save.
        ::signal(signal_number, SIG_DFL);
        {
          host::FileReplacement file("C:\\Memos\\7890.rtf");
          file.write(half);
          (void)!::write(written[1], "w", 1);
          char c;
          (void)!::read(go[0], &c, 1);
          file.write(text.substr(half.size()));
          if (commit) file.commit();
        }
        ::_exit(0);
      }
      ::close(written[1]);
      ::close(go[0]);
      char c = 0;
      ASSERT_EQ(::read(written[0], &c, 1), 1);
      // The signal arrives in the middle of the save; the save then goes on.
      ::kill(child, signal_number);
      ::usleep(50 * 1000);
      (void)!::write(go[1], "g", 1);
      int status = 0;
      ::waitpid(child, &status, 0);
      ::close(written[0]);
      ::close(go[1]);
      const std::string stored = test::read_file(memos / "7890.rtf");
      const std::string want = commit ? text : "old memo\r\n";
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number && stored == want &&
                  temp_files_in(memos).empty())
          << "input signal " << signal_number << (commit ? ", save committed" : ", save abandoned") << "\n have "
          << (WIFSIGNALED(status) ? "killed by " + std::to_string(WTERMSIG(status))
                                  : "exit " + std::to_string(WEXITSTATUS(status)))
          << ", memo of " << stored.size() << " bytes, new files " << visible(temp_files_in(memos)) << "\n want "
          << "killed by " << signal_number << " after the save, memo of " << want.size() << " bytes, no new file";
      for (const std::string& temp : temp_files_in(memos)) std::filesystem::remove(memos / temp);
    }
  }
  ::signal(SIGPIPE, old_sigpipe);
}

TEST(HostFiles, save_faults_that_a_save_gets_past) {
  Fixture f;
  const std::string name = "C:\\Memos\\7890.rtf";
  const std::filesystem::path path = f.drives.c("Memos/7890.rtf");
  // EEXIST: a name drawn for the new file is taken, and the save draws
  // another. EPERM: the process may not give the new file the target's
  // owner or group, and the save goes on without. Any other step fails the
  // save with the old memo in place.
  struct Case {
    int error;
    const char* reason;
  };
  const Case cases[] = {{EEXIST, "File exists"}, {EPERM, "Operation not permitted"}};
  for (const Case& c : cases) {
    test::write_file(path, "old memo\r\n");
    int got_past = 0;
    test::sweep_each_fault(c.error, [&] { save(name, "new memo\r\n"); },
                           [&](int n, const std::optional<test::Raised>& raised) {
      const std::string stored = test::read_file(path);
      if (!raised) ++got_past;
      EXPECT_TRUE((!raised && stored == "new memo\r\n") ||
                  ((raised == test::create_error(name, c.reason) || raised == test::write_error()) &&
                   stored == "old memo\r\n"))
          << "input " << c.reason << " at step " << n << "\n have " << visible(raised) << " stored "
          << visible(stored);
      EXPECT_EQ(visible(test::names_in(f.drives.c("Memos"))), visible(std::set<std::string>{"7890.rtf"}))
          << "input " << c.reason << " at step " << n;
      test::write_file(path, "old memo\r\n");
    });
    EXPECT_GE(got_past, 1) << "input " << c.reason << ": no step was got past";
  }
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
