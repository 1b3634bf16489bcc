// The black-box runner: starts the built program once per row of a case
// table and compares its standard output, exit code and files byte for byte.
// One row = CGI variables + standard input + files before -> standard output
// + exit code + files after.
//
// Contract (how to run the same table against another build of the program):
//
//   blackbox_tests [gtest flags] PROGRAM
//     PROGRAM is the program to test (argv[1] once gtest took its flags).
//
//   ZORVAN_RUNNER      A command prefix, split on blanks, put before PROGRAM
//                      (e.g. "/usr/lib/wine/wine64"). The first word is looked
//                      up in the runner's PATH. Default: none, PROGRAM runs as is.
//   ZORVAN_RUNNER_RETRY
//                      1: the prefix now and then fails to start the program
//                      (Wine does): a run that ends with status 127, or with
//                      status 1 and no output, and nothing on standard error
//                      is run once more. Default: every run counts as it ends.
//   ZORVAN_RUNNER_ENV  Blank-separated names of variables passed from the
//                      runner's environment to the program unchanged (e.g.
//                      "WINEPREFIX WINEDEBUG HOME PATH"). Nothing else leaks
//                      in: the program sees the row's variables, ZORVAN_DRIVES
//                      and these. Default: none.
//   ZORVAN_TEST_HOST   posix (default) or windows: the host the program runs
//                      on. A row meaningful on one host only is skipped on the
//                      other with its reason printed. On posix a system reason
//                      in a message must be the Linux strerror() text exactly;
//                      on windows any non-empty text without CR or LF matches.
//   ZORVAN_TEST_DRIVE_ROOT
//                      The directory holding the drives: drive X: is
//                      <root>/x (lower-case letter). The program gets it as
//                      ZORVAN_DRIVES. Default: a fresh temporary directory per
//                      row, whose whole contents are compared afterwards. When
//                      set (under Wine, <root>/c is the prefix's drive_c), the
//                      runner removes, before and after each row, only the
//                      top-level entries the row names (C:\Secret for
//                      C:\Secret\s.xml) and C:\Memos and C:\Zorvan, and
//                      compares files only within them.
//   ZORVAN_TEST_MODE   cgi (default) or fastcgi: how the program serves the
//                      row. With fastcgi (the prefix then being, e.g.,
//                      "fcgi_tool run", which hands the row to the program
//                      as one FastCGI request) a row that closes standard
//                      output is skipped: the answer goes over the
//                      connection, and a closed standard output is no
//                      start-up failure there.
//   ZORVAN_TEST_STDOUT file (default) or pipe: standard output is a file
//                      the runner reads afterwards, or a pipe it drains
//                      while the program runs, as a web server does (a
//                      large file then reaches it through the pipe).
//   ZORVAN_TEST_TIMEOUT
//                      Seconds a row may run (default 30); a program still
//                      running then is killed with its process group and the
//                      row fails.
//
// Every row also gets a fresh, empty current directory, compared afterwards
// as the tree "./". Files are named in rows by their Windows names
// (C:\Memos\7890.rtf) or, for the current directory, "./memos/1.rtf".
// Standard input is a file holding the row's bytes (or closed, where a row
// says so); standard output and error go to files. Standard error is looked
// at only where a row wants a start-up failure (exit 1 and some message) or
// names its failure log (the lines that begin with the program's name), so
// a runner's own chatter there does no harm.
//
// The runner is a POSIX program in every build (CMake leaves it out of a
// Windows build): to test a Windows build, build the runner natively and
// give it the .exe, e.g.
//   ZORVAN_RUNNER=wine ZORVAN_RUNNER_RETRY=1
//   ZORVAN_RUNNER_ENV="WINEPREFIX WINEDEBUG HOME PATH"
//   ZORVAN_TEST_HOST=windows ZORVAN_TEST_DRIVE_ROOT=/tmp/drives  (c -> drive_c)
//   build/release/tests/blackbox_tests build/mingw/ZorvanWebServerMemo.exe
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/blackbox/answers.h"

namespace blackbox {

enum class Host { any, posix, windows };

// Expected bytes with holes: a system reason (the text after ". " in the
// open and create messages), or the current directory of the run.
struct Piece {
  enum class Kind { text, reason, cwd };
  Kind kind = Kind::text;
  std::string text;     // Kind::text
  int code = 0;         // Kind::reason: the errno whose Linux text stands here
  bool escaped = false; // shown HTML-escaped (inside the action error page)
};

struct Pattern {
  std::vector<Piece> pieces;
  Pattern() = default;
  Pattern(std::string text);  // NOLINT: a plain text is a pattern
  Pattern(const char* text);  // NOLINT
};
Pattern operator+(Pattern a, const Pattern& b);
Pattern reason(int code);  // the system's text for errno `code`
Pattern cwd();             // the current directory of the run, as /tmp/...

// The request: environment variables in order, the bytes on stdin, and
// the arguments after the program's name (a server passes a query string
// without "=" as arguments).
struct Request {
  std::vector<std::pair<std::string, std::string>> env;
  std::string input;
  std::vector<std::string> args;
  bool stdin_closed = false;
  bool stdout_closed = false;
  bool length_of_input = false;  // CONTENT_LENGTH follows the input once {cwd} is filled in

  // The variable set to `value` (replaced where present, else added).
  Request with(const std::string& name, const std::string& value) const;
  Request without(const std::string& name) const;
  Request closing_stdin() const;
  Request closing_stdout() const;
  Request with_args(std::vector<std::string> a) const;
};
// A run with no CGI variable at all, as a person starts the program by hand.
Request by_hand(std::vector<std::string> args);
// A POST to `path_info` with `body`, CONTENT_LENGTH its size, HTTP/1.1.
// "{cwd}" in a body or a variable stands for the current directory of the run,
// "{drives}" for the directory that holds the drives (ZORVAN_DRIVES).
Request post(const std::string& path_info, const std::string& body);
// A GET to `path_info` with `query`, no body, HTTP/1.1.
Request get(const std::string& path_info, const std::string& query);

// A file, directory, FIFO, symbolic link or hard link present before or
// expected after a row.
struct Entry {
  enum class Kind { file, dir, fifo, link, hard_link };
  std::string name;  // C:\Memos\1.rtf or ./memos/1.rtf
  Kind kind = Kind::file;
  std::string bytes;  // a link: what it points at, as the host writes it;
                      // a hard link: the name of the entry it is another name of
  int mode = -1;          // permissions given to it before the run
  int owner = -1;         // user id given to it before the run (needs root)
  long long mtime = -1;   // last-write time given to it (seconds since 1970)

  Entry mode_bits(int m) const { Entry e = *this; e.mode = m; return e; }
  Entry dated(long long t) const { Entry e = *this; e.mtime = t; return e; }
  Entry owned_by(int uid) const { Entry e = *this; e.owner = uid; return e; }
};
using Files = std::vector<Entry>;
Entry file(const std::string& name, const std::string& bytes);
Entry dir(const std::string& name);
Entry fifo(const std::string& name);
// A symbolic link `name` to `target` (a host path, e.g. "../Secret/shadow").
Entry link(const std::string& name, const std::string& target);
// A second name `name` for the file `existing`, an entry listed before it
// (link(2)); compared afterwards as a file with that file's bytes.
Entry hard_link(const std::string& name, const std::string& existing);

// What the program must write.
struct Want {
  enum class Kind {
    raw,              // standard output is `body`, nothing more
    ok,               // status 200 header + `body`
    error_page,       // status 500 header + the action error page
    startup_failure,  // nothing on stdout, a message on stderr, exit code 1
    person,           // exit code `exit_code`; stdout and stderr hold the texts
                      // of `out_holds` and `err_holds` (empty when none)
  };
  Kind kind = Kind::raw;
  Pattern body;  // error_page: the message
  std::string path_info;
  int exit_code = 0;
  std::vector<std::string> out_holds{};
  std::vector<std::string> err_holds{};
};
Want ok(Pattern body);
Want raw(Pattern bytes);
Want nothing();
// The action error page (status 500) for `message`, request path `path_info`.
Want error_500(Pattern message, std::string path_info = "/balancete");
// The page alone, as written when the protocol value is empty.
Pattern error_page(Pattern message, const std::string& path_info);
Want startup_failure();
// What a run by a person writes: exit code, texts that standard output
// holds (none: it is empty) and texts that standard error holds (none: empty).
Want for_a_person(int exit_code, std::vector<std::string> out_holds, std::vector<std::string> err_holds);

// A lock the runner holds on a file while the program runs (flock).
struct Lock {
  std::string name;  // empty: none
  bool exclusive = false;
};

struct Row {
  std::string name{};  // the test's name: letters, digits, underscores
  Request request{};
  Files before{};
  Want want{};
  std::optional<Files> after{};      // default: the same as before
  std::vector<std::string> trees{};  // more Windows names whose trees are compared
  Host host = Host::any;           // the one host the row is meaningful on
  std::string why{};                 // why the row is limited, printed when skipped
  Lock lock{};
  bool needs_non_root = false;     // permissions do not stop root
  bool needs_root = false;         // only root can give a file to another user
  // The failure log the row must write: the lines of standard error that
  // begin with the program's name, all of them (empty: none). Other text
  // there (a runner prefix's chatter) does not count. Unset: not looked at.
  std::optional<Pattern> log{};
};

// The messages and answers the program's own texts are built from.
Pattern open_failure(const Pattern& name, int code);
Pattern create_failure(const Pattern& name, int code);
// The not-found message of /balancete, the name HTML-escaped in it.
std::string not_found(const std::string& name);
// One line of the failure log: the program's name, the action, the message.
Pattern logged(const std::string& action, const Pattern& message);
// The answers' own texts (answers.h).
using answers::kCrossOrigin;
using answers::kNoDirectory;
using answers::kReadError;
using answers::kSaved;
using answers::kWriteError;

// Runs rows one after the other in one set of directories (a round trip):
// what a row leaves stays for the next, whose files before are added to it.
// Reports failures through gtest.
void run_rows(const std::vector<Row>& rows);

// What the program writes on standard output for `want` on the POSIX host,
// byte for byte (`cwd` fills the cwd holes); empty for a start-up failure
// and a run by a person.
std::string expected_output(const Want& want, const std::string& cwd);

// Whether `have` fits `want` on `host` (`cwd` fills the cwd holes).
bool matches(const Pattern& want, const std::string& have, Host host, const std::string& cwd);

class BlackBox : public ::testing::TestWithParam<Row> {};

std::string row_name(const ::testing::TestParamInfo<Row>& info);
void PrintTo(const Row& row, std::ostream* out);  // gtest shows the row's name

// Set by main(): the program under test, made absolute.
void set_program(const std::string& path);

}  // namespace blackbox
