// What only the POSIX host layer has: relative host names, names of the
// host's own, links standing as a memo's name, the permissions and owner a
// save keeps, its new file private while written, stop signals during a
// save, a save called off when its web server gave the request up, and a
// stale handle on a network file system. What every host has
// is tested in host_files_test.cpp.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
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
#include "host_fixture.h"
#include "scratch_drives.h"
#include "test_support.h"
#include "tests/support/line_list_text.h"
#include "textfile/text_source.h"

using namespace std::literals;
using test::visible;

// Names this host reaches in its own ways: the drive letter in either case
// and the rest exactly, other drives and network shares that are not here,
// and names of the host's own.
TEST(HostPosix, names_of_this_hosts_own_open_and_exist_as_they_lie) {
  test::HostFiles f;
  const std::string host_file = f.path("file.txt").string();
  const std::string host_missing = f.path("nope.rtf").string();
  const std::string missing = "No such file or directory";
  struct Case {
    std::string name;
    std::optional<test::Raised> raised;  // by a load
    bool exists;
  };
  const Case cases[] = {
      {"c:\\file.txt", std::nullopt, true},
      {"C:\\FILE.TXT", test::open_error("C:\\FILE.TXT", missing), false},
      {"c:\\Memos\\nope.rtf", test::open_error("c:\\Memos\\nope.rtf", missing), false},
      {"D:\\x.txt", test::open_error("D:\\x.txt", missing), false},
      {"\\\\server\\share\\file.txt", test::open_error("\\\\server\\share\\file.txt", missing), false},
      {host_file, std::nullopt, true},
      {host_missing, test::open_error(host_missing, missing), false},
      {"C:\\", test::open_error("C:\\", "Is a directory"), false},
      {"C:", test::open_error("C:\\", "Is a directory"), false},
  };
  const auto before = test::snapshot(f.path());
  for (const Case& c : cases) {
    std::optional<test::Raised> raised = test::raised_by([&] { host::InputFile::open(f.drives(), c.name); });
    const bool exists = host::file_exists(f.drives(), c.name);
    EXPECT_TRUE(raised == c.raised && exists == c.exists)
        << "input " << visible(c.name) << "\n have " << visible(raised) << ", exists " << exists << "\n want "
        << visible(c.raised) << ", exists " << c.exists;
  }
  const std::string host_name = host_file + "\0"s;
  EXPECT_EQ(visible(test::raised_by([&] { test::save(f.drives(), host_name, "overwritten"); })),
            visible(test::create_error(host_name, "Invalid argument")));
  EXPECT_EQ(visible(test::snapshot(f.path())), visible(before));
}

TEST(HostFiles, save_replaces_the_file_keeping_its_permissions) {
  test::HostFiles f;
  std::filesystem::permissions(f.path("x.txt"), std::filesystem::perms(0640));
  test::save(f.drives(), "C:\\x.txt", "new");
  EXPECT_EQ(test::read_file(f.path("x.txt")), "new");
  EXPECT_EQ(std::filesystem::status(f.path("x.txt")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));
  // A host name reaches the same file.
  test::save(f.drives(), f.path("x.txt").string(), "newer");
  EXPECT_EQ(test::read_file(f.path("x.txt")), "newer");
}

TEST(HostFiles, memo_named_by_a_link_is_neither_read_nor_replaced) {
  test::HostFiles f;
  test::write_file(f.path("secret.txt"), "secret\n");
  std::filesystem::create_symlink("../secret.txt", f.path("Memos\\1.rtf"));
  std::filesystem::create_symlink(f.path("secret.txt"), f.path("Memos\\2.rtf"));
  std::filesystem::create_symlink("missing.rtf", f.path("Memos\\3.rtf"));
  std::filesystem::create_symlink("../dir", f.path("Memos\\4.rtf"));
  std::filesystem::create_symlink("1.rtf", f.path("Memos\\5.rtf"));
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
      {f.path("Memos\\1.rtf").string(), f.path("Memos\\1.rtf").string()},  // a host name
  };
  const auto before = test::snapshot(f.path());
  for (const Case& c : cases) {
    std::optional<test::Raised> loaded = test::raised_by([&] {
      textfile::TextSource list;
      list.load_from_file(f.drives(), c.name);
    });
    std::optional<test::Raised> saved = test::raised_by([&] { test::save(f.drives(), c.name, "the caller's text\n"); });
    auto after = test::snapshot(f.path());
    EXPECT_TRUE(loaded == test::open_error(c.full, loop) && saved == test::create_error(c.full, loop) &&
                after == before)
        << "input " << visible(c.name) << "\n have " << visible(loaded) << "\n      " << visible(saved)
        << "\n files" << visible(after) << "\n want " << visible(test::open_error(c.full, loop)) << "\n      "
        << visible(test::create_error(c.full, loop)) << "\n files" << visible(before);
  }
}

TEST(HostFiles, links_above_a_memo_and_in_the_operators_tree_are_followed) {
  test::HostFiles f;
  // A directory reached through a link holds memos as any other does.
  std::filesystem::create_directory_symlink("Memos", f.path("Linked"));
  test::save(f.drives(), "C:\\Linked\\7890.rtf", "through a linked directory\r\n");
  EXPECT_EQ(visible(test::read_file(f.path("Memos\\7890.rtf"))), visible("through a linked directory\r\n"));
  EXPECT_TRUE(std::filesystem::is_symlink(f.path("Linked")));
  {
    textfile::TextSource list;
    list.load_from_file(f.drives(), "C:\\Linked\\7890.rtf");
    EXPECT_EQ(visible(tests::text_of(list)), visible("through a linked directory\r\n"));
  }
  // A file the operator placed through a link is read where it points.
  std::filesystem::create_symlink("Memos/7890.rtf", f.path("sheet.xml"));
  textfile::TextSource sheet;
  sheet.load_from_file(f.drives(), "C:\\sheet.xml", host::Links::followed);
  EXPECT_EQ(visible(tests::text_of(sheet)), visible("through a linked directory\r\n"));
}

TEST(HostFiles, save_keeps_permission_bits_but_never_the_special_ones) {
  test::HostFiles f;
  const mode_t old_umask = ::umask(022);
  struct Case {
    mode_t mode;
    mode_t want;
  };
  const Case cases[] = {
      {0600, 0600}, {0640, 0640}, {0644, 0644}, {0664, 0664}, {0666, 0666},
      {04755, 0755}, {02775, 0775}, {01666, 0666}, {0200, 0200},
  };
  const std::filesystem::path path = f.path("Memos\\7890.rtf");
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::optional<test::Raised> raised =
        test::raised_by([&] { test::save(f.drives(), "C:\\Memos\\7890.rtf", "new memo\r\n"); });
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_TRUE(!raised && (st.st_mode & 07777) == c.want && test::read_file(path) == "new memo\r\n")
        << std::oct << "input mode 0" << c.mode << "\n have " << visible(raised) << " mode 0" << (st.st_mode & 07777)
        << "\n want mode 0" << c.want;
  }
  ::umask(old_umask);
}

TEST(HostFiles, new_memo_gets_0666_less_the_umask) {
  test::HostFiles f;
  const mode_t old_umask = ::umask(0);
  struct Case {
    mode_t umask;
    mode_t want;
  };
  const Case cases[] = {{022, 0644}, {002, 0664}, {027, 0640}, {077, 0600}, {0, 0666}};
  for (const Case& c : cases) {
    std::filesystem::remove(f.path("Memos\\new.rtf"));
    ::umask(c.umask);
    std::optional<test::Raised> raised =
        test::raised_by([&] { test::save(f.drives(), "C:\\Memos\\new.rtf", "new\r\n"); });
    ::umask(0);
    struct stat st {};
    ::stat(f.path("Memos\\new.rtf").c_str(), &st);
    EXPECT_TRUE(!raised && (st.st_mode & 07777) == c.want)
        << std::oct << "input umask 0" << c.umask << "\n have " << visible(raised) << " mode 0"
        << (st.st_mode & 07777) << "\n want mode 0" << c.want;
  }
  ::umask(old_umask);
}

TEST(HostFiles, new_file_is_its_owners_alone_until_it_is_written) {
  test::HostFiles f;
  const mode_t old_umask = ::umask(0);
  ::chmod(f.path("Memos\\7890.rtf").c_str(), 0666);
  host::FileReplacement file(f.drives(), "C:\\Memos\\7890.rtf");
  file.write("a private text\r\n");
  const std::set<std::string> temps = test::temp_files_in(f.path("Memos"));
  ASSERT_EQ(temps.size(), 1u) << visible(temps);
  struct stat st {};
  ::stat(f.path("Memos\\" + *temps.begin()).c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << "mode 0" << (st.st_mode & 07777);
  file.commit();
  ::stat(f.path("Memos\\7890.rtf").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0666u) << std::oct << "mode 0" << (st.st_mode & 07777);
  ::umask(old_umask);
}

TEST(HostFiles, save_keeps_owner_and_group_when_the_process_may) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
  test::HostFiles f;
  const std::filesystem::path path = f.path("Memos\\7890.rtf");
  struct Case {
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  const Case cases[] = {{4321, 8765, 0640}, {0, 8765, 0660}, {4321, 0, 04755}, {0, 0, 0644}};
  for (const Case& c : cases) {
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::optional<test::Raised> raised =
        test::raised_by([&] { test::save(f.drives(), "C:\\Memos\\7890.rtf", "new memo\r\n"); });
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_TRUE(!raised && st.st_uid == c.owner && st.st_gid == c.group && (st.st_mode & 07777) == (c.mode & 0777))
        << std::oct << "input " << std::dec << c.owner << ":" << c.group << std::oct << " mode 0" << c.mode
        << "\n have " << visible(raised) << " " << std::dec << st.st_uid << ":" << st.st_gid << std::oct
        << " mode 0" << (st.st_mode & 07777);
  }
}

namespace {

// A save of C:\Memos\7890.rtf on `drives` in a child process, held in the middle: the
// child runs `setup`, writes `first`, says so and waits, while this process
// runs `meanwhile` on it; then the child writes `rest` and ends with the
// code `finish` returns. Returns the child's wait status.
int save_held_in_a_child(const host::Drives& drives, const std::string& first, const std::string& rest, const std::function<void()>& setup,
                         const std::function<int(host::FileReplacement&)>& finish,
                         const std::function<void(pid_t)>& meanwhile) {
  int written[2];
  int go[2];
  if (::pipe(written) != 0 || ::pipe(go) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return -1;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    setup();
    int code = 0;
    {
      host::FileReplacement file(drives, "C:\\Memos\\7890.rtf");
      file.write(first);
      (void)!::write(written[1], "w", 1);
      char c;
      (void)!::read(go[0], &c, 1);
      file.write(rest);
      code = finish(file);
    }
    ::_exit(code);
  }
  ::close(written[1]);
  ::close(go[0]);
  int status = -1;
  char c = 0;
  if (child > 0 && ::read(written[0], &c, 1) == 1) {
    meanwhile(child);
    (void)!::write(go[1], "g", 1);
  }
  if (child > 0) ::waitpid(child, &status, 0);
  ::close(written[0]);
  ::close(go[1]);
  return status;
}

std::string described(int status) {
  return WIFSIGNALED(status) ? "killed by " + std::to_string(WTERMSIG(status))
                             : "exit " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

TEST(HostFiles, stop_signal_during_a_save_leaves_a_whole_memo_and_no_new_file) {
  test::HostFiles f;
  const std::filesystem::path memos = f.path("Memos");
  const std::string half(2 << 20, 'a');
  const std::string text = half + std::string(2 << 20, 'b');
  // A child that dies before it reads the word must not end the test.
  const auto old_sigpipe = ::signal(SIGPIPE, SIG_IGN);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    for (bool commit : {true, false}) {
      test::write_file(memos / "7890.rtf", "old memo\r\n");
      // The signal arrives in the middle of the save; the save then goes
      // on, and is finished (or abandoned).
      const int status = save_held_in_a_child(
          f.drives(), half, text.substr(half.size()), [&] { ::signal(signal_number, SIG_DFL); },
          [&](host::FileReplacement& file) {
            if (commit) file.commit();
            return 0;
          },
          [&](pid_t child) {
            ::kill(child, signal_number);
            ::usleep(50 * 1000);
          });
      const std::string stored = test::read_file(memos / "7890.rtf");
      const std::string want = commit ? text : "old memo\r\n";
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number && stored == want &&
                  test::temp_files_in(memos).empty())
          << "input signal " << signal_number << (commit ? ", save committed" : ", save abandoned") << "\n have "
          << described(status) << ", memo of " << stored.size() << " bytes, new files "
          << visible(test::temp_files_in(memos)) << "\n want "
          << "killed by " << signal_number << " after the save, memo of " << want.size() << " bytes, no new file";
      for (const std::string& temp : test::temp_files_in(memos)) std::filesystem::remove(memos / temp);
    }
  }
  ::signal(SIGPIPE, old_sigpipe);
}

// What a web server does when it gives a request up, seen from a save of a
// child process whose last check asks server_gave_up(): standard output's
// reader gone (a pipe: mod_cgi, nginx's fcgiwrap), its peer gone (a socket:
// mod_cgid), or a stop signal sent during the save. The save is then called
// off, and the signal, that one or a later one, no longer ends the process.
// A socket the server only shut for sending (the end of a whole body under
// mod_cgid), a reader still there or a file lets the save go on.
TEST(HostFiles, save_is_called_off_when_its_server_gave_the_request_up) {
  test::HostFiles f;
  const std::filesystem::path memos = f.path("Memos");
  enum class Out { pipe_read, pipe_reader_gone, socket_open, socket_shut_for_sending, socket_peer_gone, null_device };
  struct Case {
    const char* what;
    Out out;
    int signal_number;  // 0: none
    bool want_called_off;
  };
  const Case cases[] = {
      {"a reader that stays", Out::pipe_read, 0, false},
      {"the pipe's reader gone", Out::pipe_reader_gone, 0, true},
      {"a socket open both ways", Out::socket_open, 0, false},
      {"a socket shut for sending only", Out::socket_shut_for_sending, 0, false},
      {"the socket's peer gone", Out::socket_peer_gone, 0, true},
      {"the null device", Out::null_device, 0, false},
      {"SIGTERM during the save", Out::pipe_read, SIGTERM, true},
      {"SIGINT during the save", Out::socket_open, SIGINT, true},
      {"SIGHUP during the save", Out::pipe_read, SIGHUP, true},
  };
  const auto old_sigpipe = ::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    test::write_file(memos / "7890.rtf", "old memo\r\n");
    // out[1] becomes the child's standard output; out[0] is the server's end.
    int out[2];
    if (c.out == Out::pipe_read || c.out == Out::pipe_reader_gone) {
      ASSERT_EQ(::pipe(out), 0);
    } else if (c.out == Out::null_device) {
      out[0] = ::open("/dev/null", O_RDONLY);
      out[1] = ::open("/dev/null", O_WRONLY);
    } else {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, out), 0);
    }
    bool server_end_open = true;
    // Exit 3: called off, and a stop signal raised then does not end the
    // child either.
    const int status = save_held_in_a_child(
        f.drives(), "a memo cut ", "short\r\n",
        [&] {
          for (int s : {SIGTERM, SIGINT, SIGHUP}) ::signal(s, SIG_DFL);
          ::dup2(out[1], 1);
          ::close(out[0]);
          ::close(out[1]);
        },
        [](host::FileReplacement& file) {
          try {
            file.commit([] {
              if (host::server_gave_up()) throw base::ReadError();
            });
          } catch (const base::ReadError&) {
            ::raise(SIGTERM);
            return 3;
          }
          return 0;
        },
        [&](pid_t child) {
          ::close(out[1]);
          if (c.out == Out::pipe_reader_gone || c.out == Out::socket_peer_gone) {
            ::close(out[0]);
            server_end_open = false;
          }
          if (c.out == Out::socket_shut_for_sending) ::shutdown(out[0], SHUT_WR);
          if (c.signal_number != 0) ::kill(child, c.signal_number);
        });
    if (server_end_open) ::close(out[0]);
    const std::string stored = test::read_file(memos / "7890.rtf");
    const bool called_off = WIFEXITED(status) && WEXITSTATUS(status) == 3;
    const bool went_on = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE((c.want_called_off ? called_off && stored == "old memo\r\n"
                                   : went_on && stored == "a memo cut short\r\n") &&
                test::temp_files_in(memos).empty())
        << c.what << "\n have " << described(status) << ", memo " << visible(stored) << ", new files "
        << visible(test::temp_files_in(memos)) << "\n want "
        << (c.want_called_off ? "exit 3, the old memo" : "exit 0, the new memo") << ", no new file";
  }
  ::signal(SIGPIPE, old_sigpipe);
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
    test::HostFiles f;
    std::string loaded;
    host::faults::reset();
    host::faults::fail_nth(c.step, c.error, c.times);
    std::optional<test::Raised> raised = test::raised_by([&] {
      if (c.op == Op::load) {
        host::InputFile file = host::InputFile::open(f.drives(), name);
        loaded = test::read_all(file);
      } else {
        test::save(f.drives(), name, "new memo\r\n");
      }
    });
    host::faults::reset();
    std::optional<test::Raised> want;
    if (!c.succeeds) {
      want = c.op == Op::load ? test::open_error(name, c.reason) : test::create_error(name, c.reason);
    }
    EXPECT_EQ(visible(raised), visible(want)) << c.what;
    const bool saved = c.op == Op::save && c.succeeds;
    EXPECT_EQ(visible(test::read_file(f.path("Memos\\7890.rtf"))), visible(saved ? "new memo\r\n" : "old memo\r\n"))
        << c.what;
    if (c.op == Op::load && c.succeeds) {
      EXPECT_EQ(visible(loaded), visible("old memo\r\n")) << c.what;
    }
    EXPECT_EQ(visible(test::names_in(f.path("Memos"))), visible(std::set<std::string>{"7890.rtf"})) << c.what;
    // Nothing stays locked: a save can take the file at once.
    EXPECT_FALSE(test::raised_by([&] { host::FileReplacement probe(f.drives(), name); })) << c.what;
  }
}
