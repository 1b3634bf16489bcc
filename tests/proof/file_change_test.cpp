// A memo changed by another program while it is sent: shortened, emptied,
// lengthened or rewritten after the answer's Content-Length went out. The
// shared lock keeps the program's own saves out, not a foreign program. The
// process never crashes or hangs, and its answer never runs past its
// Content-Length. A memo as setmemo stores it goes out as the file itself
// (the kernel moves it); a memo with LF breaks is converted on its way.
// Both go out through a pipe that the test reads slowly (in a CGI run) or
// over a FastCGI connection.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/proof/proof.h"
#include "tests/support/sockets.h"

namespace proof {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMemoSize = 8u << 20;
constexpr std::size_t kReadBeforeChange = 1u << 20;

enum class Change { shorten, empty, lengthen, rewrite };

struct Case {
  const char* name;
  bool stored;  // CR LF breaks (sent as the file) or LF breaks (converted)
  Change change;
};

const Case kCases[] = {
    {"stored memo shortened", true, Change::shorten},
    {"stored memo emptied", true, Change::empty},
    {"stored memo lengthened", true, Change::lengthen},
    {"stored memo rewritten with other breaks", true, Change::rewrite},
    {"LF memo shortened", false, Change::shorten},
    {"LF memo lengthened", false, Change::lengthen},
    {"LF memo rewritten with other breaks", false, Change::rewrite},
};

// The memo's lines of letters, `brk` after each: 8 MiB of text.
std::string memo_text(const char* brk) {
  std::string text;
  const std::string line = std::string(98, 'm') + brk;
  for (std::size_t n = 0; n < kMemoSize / 100; ++n) text += line;
  return text;
}

// Changes the file as a foreign program would: through its own descriptor,
// without any lock. A shortened file ends after a line's break, 20000 lines
// of `line_size` bytes in.
void change_file(const std::string& path, Change change, std::size_t line_size) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  switch (change) {
    case Change::shorten:
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(20000 * line_size)), 0);
      break;
    case Change::empty:
      ASSERT_EQ(::ftruncate(fd, 0), 0);
      break;
    case Change::lengthen: {
      const std::string more(1u << 20, '\n');
      ASSERT_EQ(::pwrite(fd, more.data(), more.size(), static_cast<off_t>(kMemoSize + 200000)),
                static_cast<ssize_t>(more.size()));
      break;
    }
    case Change::rewrite: {
      // Every byte from 2 MiB on becomes a LF: a file sent as it is carries
      // them, a converted one would double them past its Content-Length.
      const std::string lfs(kMemoSize, '\n');
      ASSERT_EQ(::pwrite(fd, lfs.data(), lfs.size() - 2 * kReadBeforeChange, static_cast<off_t>(2 * kReadBeforeChange)),
                static_cast<ssize_t>(lfs.size() - 2 * kReadBeforeChange));
      break;
    }
  }
  ::close(fd);
}

// The Content-Length of an answer's header block, or -1.
long long content_length_of(const std::string& answer) {
  const std::string key = "Content-Length: ";
  std::size_t at = answer.find(key);
  std::size_t end = answer.find("\r\n\r\n");
  if (at == std::string::npos || end == std::string::npos || at > end) return -1;
  return std::stoll(answer.substr(at + key.size()));
}

// What every case wants of an answer whose body is `body`: never past the
// Content-Length; the bytes before the change as they were; cut short when
// the file was shortened.
void check_body(const Case& c, long long length, const std::string& body) {
  const std::string expected = memo_text("\r\n");
  ASSERT_EQ(length, static_cast<long long>(expected.size()));
  EXPECT_LE(static_cast<long long>(body.size()), length) << "the answer ran past its Content-Length";
  // Shortening and lengthening leave the bytes they keep as they were: what
  // is sent is a piece of the memo's text from its start, nothing else.
  const std::size_t unchanged = c.change == Change::rewrite ? std::min(body.size(), kReadBeforeChange) : body.size();
  EXPECT_TRUE(body.compare(0, unchanged, expected, 0, unchanged) == 0) << "bytes that did not change differ";
  if (c.change == Change::shorten || c.change == Change::empty) {
    EXPECT_LT(static_cast<long long>(body.size()), length) << "a shortened file still filled its Content-Length";
  }
  if (c.change == Change::lengthen) {
    EXPECT_TRUE(body == expected) << "a lengthened file is sent as it was counted";
  }
}

struct Files {
  ScratchDir scratch;
  std::string drives = scratch.path() + "/drives";
  std::string memo = drives + "/c/Memos/7890.rtf";
  Files() { std::filesystem::create_directories(drives + "/c/Memos"); }
};

const std::string kGetBody = "path=C%3A%5CMemos&cnpj=7890";

TEST(FileChanges, a_cgi_answer_never_runs_past_its_content_length) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Files files;
    const std::string original = memo_text(c.stored ? "\r\n" : "\n");
    write_file(files.memo, original);

    launch::Command command =
        cgi(cgi_env("/getmemo", std::to_string(kGetBody.size()), files.drives, "HTTP/1.1"), launch::bytes(kGetBody));
    command.err = launch::to_file("/dev/null");
    launch::Process getmemo(command);

    // A slow reader: the program waits on the full pipe with most of the
    // memo still to send when the file changes.
    std::string answer;
    char buffer[1 << 14];
    bool changed = false;
    for (;;) {
      ssize_t n = ::read(getmemo.output(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
      if (!changed && answer.size() >= kReadBeforeChange) {
        change_file(files.memo, c.change, c.stored ? 100 : 99);
        changed = true;
      }
    }
    const std::optional<launch::Ending> ending = getmemo.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(ending) << "the program did not end after its answer";
    ASSERT_TRUE(changed) << "the answer ended before the file could change: " << answer.size() << " bytes";
    EXPECT_TRUE(ending->exited) << "ended by signal " << ending->signal;
    EXPECT_EQ(ending->exited ? ending->exit_code : -1, 0);
    const long long length = content_length_of(answer);
    check_body(c, length, answer.substr(answer.find("\r\n\r\n") + 4));
  }
}

// The same through the FastCGI mode. A record's header says how many bytes
// follow; when the file ends sooner the connection is dropped (the web
// server sees the answer cut short, as a CGI answer shorter than its
// Content-Length), and the process goes on serving.
TEST(FileChanges, a_fastcgi_answer_never_runs_past_its_content_length) {
  using namespace fcgi_test;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Files files;
    const std::string original = memo_text(c.stored ? "\r\n" : "\n");
    write_file(files.memo, original);
    const std::string address = "unix:" + files.scratch.path() + "/listener";
    int listener = listen_on(address);
    launch::Process served({.argv = {program()},
                            .env = {"ZORVAN_DRIVES=" + files.drives},
                            .in = launch::from_descriptor(listener),
                            .out = launch::inherited(),
                            .err = launch::inherited()});
    ::close(listener);

    const Vars vars = {{"SERVER_PROTOCOL", "HTTP/1.1"}, {"REQUEST_METHOD", "POST"}, {"PATH_INFO", "/getmemo"},
                       {"CONTENT_LENGTH", std::to_string(kGetBody.size())}};
    int fd = connect_to(address);
    send_all(fd, request(1, vars, kGetBody));
    Reply first = receive(fd, 20s, [](const std::string& bytes) { return bytes.size() >= kReadBeforeChange; });
    change_file(files.memo, c.change, c.stored ? 100 : 99);
    Reply rest = receive(fd, 20s);
    ::close(fd);
    const std::vector<Record> records = parse(first.bytes + rest.bytes);
    const std::string answer = stdout_of(records, 1);
    const bool ended = has_end(first.bytes + rest.bytes, 1);
    EXPECT_TRUE(rest.closed) << "the connection neither ended nor closed";
    const long long length = content_length_of(answer);
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    check_body(c, length, body);
    if (!ended) {
      EXPECT_LT(static_cast<long long>(body.size()), length) << "a complete answer without END_REQUEST";
    }

    // The process is still there and serves the next request.
    write_file(files.memo, "next\r\n");
    fd = connect_to(address);
    send_all(fd, request(2, vars, kGetBody));
    Reply next = receive(fd, 20s);
    ::close(fd);
    EXPECT_NE(stdout_of(parse(next.bytes), 2).find("\r\n\r\nnext\r\n"), std::string::npos)
        << "the next request was not served: " << visible(next.bytes, 200);
    const launch::Ending stopped = served.stop(std::chrono::seconds(30));
    EXPECT_TRUE(!stopped.timed_out && stopped.exited && stopped.exit_code == 0)
        << "exit " << stopped.exit_code << " signal " << stopped.signal << (stopped.timed_out ? " (killed)" : "");
  }
}

}  // namespace
}  // namespace proof
