// Broken standard streams: standard output closed, full (/dev/full) or a
// pipe whose reader leaves while the answer is written, standard input
// closed or ended before the body, and a chunked body whose server gave the
// request up. The process always ends, without hanging, and stores nothing
// beyond what the request asked for (nothing at all of a body cut short); a
// lying CONTENT_LENGTH costs no memory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/blackbox/answers.h"
#include "tests/proof/proof.h"

namespace proof {
namespace {

enum class Stored { old_memo, new_memo };

// Standard input (the request's body, or closed) and standard output.
struct Streams {
  bool stdin_closed = false;
  launch::Output out = launch::capture();
};

struct Case {
  const char* name;
  const char* action;  // "/getmemo" or "/setmemo"
  Streams streams;
  int want_exit;
  Stored want_memo;
  const char* want_output;  // nullptr: not checked (the reader left early)
  std::string want_log = "";  // standard error, when the exit code is 0
};

Streams stdout_closed() { return {.out = launch::closed_output()}; }
Streams stdout_to(const char* file) { return {.out = launch::to_file(file)}; }
Streams reader_leaves_after(std::size_t bytes) { return {.out = launch::reader_leaving_after(bytes)}; }
Streams stdin_closed() { return {.stdin_closed = true}; }

TEST(StreamFaults, the_process_ends_and_stores_only_what_was_asked) {
  ScratchDir scratch;
  const std::string drives = scratch.path() + "/drives";
  const std::string memos = drives + "/c/Memos";
  const std::string memo_file = memos + "/7890.rtf";
  std::filesystem::create_directories(memos);

  // A memo of 2 MiB: its answer cannot fit in a pipe, so the program is
  // still writing when the reader leaves.
  std::string old_memo;
  while (old_memo.size() < (2u << 20)) old_memo += "old memo line " + std::to_string(old_memo.size()) + "\r\n";
  const std::string new_memo = "new memo\r\n";
  const std::string get_body = "path=C%3A%5CMemos&cnpj=7890";
  const std::string set_body = get_body + "&memo=new+memo";
  Case cases[] = {
      {"standard output closed, getmemo", "/getmemo", stdout_closed(), 1, Stored::old_memo, nullptr},
      {"standard output closed, setmemo: nothing is stored", "/setmemo", stdout_closed(), 1, Stored::old_memo,
       nullptr},
      {"standard output full, getmemo", "/getmemo", stdout_to("/dev/full"), 0, Stored::old_memo, nullptr},
      {"standard output full, setmemo: the memo is stored", "/setmemo", stdout_to("/dev/full"), 0,
       Stored::new_memo, nullptr},
      {"reader leaves before the answer, getmemo", "/getmemo", reader_leaves_after(0), 0, Stored::old_memo,
       nullptr},
      {"reader leaves after one byte of a large answer", "/getmemo", reader_leaves_after(1), 0, Stored::old_memo,
       nullptr},
      {"reader leaves after 200 KB of a large answer", "/getmemo", reader_leaves_after(200000), 0,
       Stored::old_memo, nullptr},
      {"reader leaves before the answer, setmemo: the memo is stored", "/setmemo", reader_leaves_after(0), 0,
       Stored::new_memo, nullptr},
      {"standard input closed, setmemo: the body never came, nothing is stored", "/setmemo", stdin_closed(), 0,
       Stored::old_memo, answers::kReadError, answers::logged("setmemo", answers::kReadError)},
      {"standard input closed, getmemo", "/getmemo", stdin_closed(), 0, Stored::old_memo, answers::kNoDirectory},
  };

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(memo_file, old_memo);
    const std::string& body = std::string(c.action) == "/setmemo" ? set_body : get_body;
    const launch::Input in = c.streams.stdin_closed ? launch::closed_input() : launch::bytes(body);
    const launch::Result outcome = launch::run(
        cgi(cgi_env(c.action, std::to_string(body.size()), drives, "HTTP/1.1"), in, c.streams.out), std::chrono::seconds(20));
    EXPECT_FALSE(outcome.timed_out) << "the process hung";
    EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal;
    EXPECT_EQ(outcome.exit_code, c.want_exit) << outcome.err;
    if (c.want_exit == 0) {
      EXPECT_EQ(outcome.err, c.want_log);
    }
    if (c.want_output != nullptr) {
      const std::string content = outcome.out.substr(outcome.out.find("\r\n\r\n") + 4);
      EXPECT_EQ(visible(content), visible(c.want_output));
    }
    const std::string& want_memo = c.want_memo == Stored::old_memo ? old_memo : new_memo;
    EXPECT_TRUE(read_file(memo_file) == want_memo)
        << "memo now: " << visible(read_file(memo_file), 80) << "\nwanted:   " << visible(want_memo, 80);
    EXPECT_EQ(list_dir(memos), std::vector<std::string>{"7890.rtf"}) << "a file was left beside the memo";
  }
}

// Standard input that ends before CONTENT_LENGTH bytes arrived: a setmemo
// stores nothing and answers "Stream read error" (a memo cut short must not
// pass for the memo sent), whatever the cut; getmemo reads the fields of
// what arrived.
TEST(StreamFaults, a_setmemo_body_cut_short_stores_nothing) {
  ScratchDir scratch;
  const std::string drives = scratch.path() + "/drives";
  const std::string memos = drives + "/c/Memos";
  std::filesystem::create_directories(memos);
  std::string old_memo;
  while (old_memo.size() < 26000) old_memo += "old memo line " + std::to_string(old_memo.size()) + "\r\n";
  write_file(memos + "/7890.rtf", old_memo);

  std::string text;
  while (text.size() < 11000) text += "new memo line " + std::to_string(text.size()) + "\r\n";
  const std::string body = "path=C%3A%5CMemos&cnpj=7890&memo=" + form_encode(text);
  for (std::size_t cut : {std::size_t{0}, std::size_t{27}, std::size_t{5000}, body.size() - 1}) {
    SCOPED_TRACE("body cut at " + std::to_string(cut) + " of " + std::to_string(body.size()) + " bytes");
    const launch::Result outcome = launch::run(
        cgi(cgi_env("/setmemo", std::to_string(body.size()), drives), launch::bytes(body.substr(0, cut))),
        std::chrono::seconds(20));
    EXPECT_FALSE(outcome.timed_out) << "the process waited for bytes that never came";
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(visible(outcome.out), visible(answers::kReadError));
    EXPECT_TRUE(read_file(memos + "/7890.rtf") == old_memo) << "memo now: " << visible(read_file(memos + "/7890.rtf"), 80);
    EXPECT_EQ(list_dir(memos), std::vector<std::string>{"7890.rtf"});
  }
  // The whole body stores the memo.
  const launch::Result whole =
      launch::run(cgi(cgi_env("/setmemo", std::to_string(body.size()), drives), launch::bytes(body)), std::chrono::seconds(20));
  EXPECT_EQ(visible(whole.out), visible(answers::kSaved));
  EXPECT_TRUE(read_file(memos + "/7890.rtf") == text) << "memo now: " << visible(read_file(memos + "/7890.rtf"), 80);

  const std::string get_body = "path=C%3A%5CMemos&cnpj=7890";
  const launch::Result get = launch::run(
      cgi(cgi_env("/getmemo", std::to_string(get_body.size() + 1000), drives), launch::bytes(get_body)), std::chrono::seconds(20));
  EXPECT_FALSE(get.timed_out);
  EXPECT_TRUE(get.out == text) << "getmemo answered: " << visible(get.out, 80);
}

// Everything a descriptor gives until its end.
std::string read_to_end(int fd) {
  std::string bytes;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// A chunked setmemo has no length: its body is standard input to its end.
// When a client goes away in the middle of the body, Apache httpd ends the
// program's input all the same, which would look like a whole body, but it
// has closed its end of the program's output first (mod_cgi: the pipe's
// reader, then standard input; mod_cgid: the one socket that is both), and
// then sends SIGTERM. The program, run as those servers run it, stores
// nothing then; a SIGTERM while the body arrives ends it with nothing
// stored; a whole body (the input ended, the output still read; under
// mod_cgid the socket shut for sending only) is stored.
TEST(StreamFaults, a_chunked_setmemo_whose_server_gave_up_stores_nothing) {
  ScratchDir scratch;
  const std::string drives = scratch.path() + "/drives";
  const std::string memos = drives + "/c/Memos";
  std::filesystem::create_directories(memos);
  std::string text;
  while (text.size() < 100000) text += "new memo line " + std::to_string(text.size()) + "\r\n";
  const std::string body = "path=C%3A%5CMemos&cnpj=7890&memo=" + form_encode(text);
  const std::string part = body.substr(0, body.size() / 2);
  std::vector<std::string> env = cgi_env("/setmemo", "", drives, "HTTP/1.1");
  env.push_back("HTTP_TRANSFER_ENCODING=chunked");

  enum class Server { pipes_cut, socket_cut, sigterm_in_body, pipes_whole, socket_whole };
  struct Upload {
    const char* what;
    Server server;
    bool want_stored;
    std::string want_log;
    bool want_killed = false;  // by SIGTERM, the log then not checked
  };
  const std::string called_off = answers::logged("setmemo", answers::kReadError);
  const Upload uploads[] = {
      {"pipes, output's reader gone, then the input (mod_cgi)", Server::pipes_cut, false, called_off},
      {"one socket for both, closed (mod_cgid)", Server::socket_cut, false, called_off},
      {"SIGTERM while the body arrives", Server::sigterm_in_body, false, "", true},
      {"pipes, the whole body, the output read", Server::pipes_whole, true, ""},
      {"one socket, shut for sending after the whole body", Server::socket_whole, true, ""},
  };
  const auto old_sigpipe = ::signal(SIGPIPE, SIG_IGN);
  for (const Upload& c : uploads) {
    SCOPED_TRACE(c.what);
    write_file(memos + "/7890.rtf", "old memo\r\n");
    // The server's ends: the body goes in at `body_end`, the answer comes
    // out at `answer_end`; under mod_cgid both are one socket.
    const bool socket = c.server == Server::socket_cut || c.server == Server::socket_whole;
    int program_in, program_out, body_end, answer_end;
    if (socket) {
      int ends[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      program_in = ends[1];
      program_out = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 0);
      body_end = ends[0];
      answer_end = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 0);
    } else {
      int in[2], out[2];
      ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
      program_in = in[0];
      body_end = in[1];
      answer_end = out[0];
      program_out = out[1];
    }
    launch::Process program(cgi(env, launch::from_descriptor(program_in), launch::to_descriptor(program_out)));
    ::close(program_in);
    ::close(program_out);
    const bool whole = c.server == Server::pipes_whole || c.server == Server::socket_whole;
    const std::string& sent = whole ? body : part;
    ASSERT_EQ(::write(body_end, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    std::string answer;
    switch (c.server) {
      case Server::pipes_cut:
      case Server::socket_cut:
        // The server's order: the answer's end first, then the body's.
        ::close(answer_end);
        ::close(body_end);
        break;
      case Server::sigterm_in_body:
        ::usleep(200 * 1000);
        program.signal(SIGTERM);
        ::close(body_end);
        ::close(answer_end);
        break;
      case Server::pipes_whole:
      case Server::socket_whole:
        if (socket) {
          ::shutdown(body_end, SHUT_WR);
        } else {
          ::close(body_end);
        }
        answer = read_to_end(answer_end);
        ::close(answer_end);
        if (socket) ::close(body_end);
        break;
    }
    const std::string log = read_to_end(program.errors());
    const std::optional<launch::Ending> ending = program.wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(ending) << "the process hung";
    if (c.want_killed) {
      EXPECT_TRUE(!ending->exited && ending->signal == SIGTERM) << "exit code " << ending->code();
    } else {
      EXPECT_TRUE(ending->exited && ending->exit_code == 0) << "exit code " << ending->code() << ", log " << visible(log);
      EXPECT_EQ(visible(log), visible(c.want_log));
    }
    if (whole) {
      EXPECT_EQ(visible(answer), visible(answers::ok(answers::kSaved)));
    }
    const std::string stored = read_file(memos + "/7890.rtf");
    EXPECT_TRUE(stored == (c.want_stored ? text : "old memo\r\n")) << "memo now: " << visible(stored, 80);
    EXPECT_EQ(list_dir(memos), std::vector<std::string>{"7890.rtf"}) << "a file was left beside the memo";
  }
  ::signal(SIGPIPE, old_sigpipe);
}

// A CONTENT_LENGTH of 2147483647 with a short body: the program reads what
// arrives and sizes nothing from the number, so it holds no more memory
// than for the same body with its true length.
TEST(StreamFaults, a_huge_content_length_costs_only_what_arrives) {
  ScratchDir scratch;
  const std::string drives = scratch.path() + "/drives";
  std::filesystem::create_directories(drives + "/c/Memos");
  write_file(drives + "/c/Memos/7890.rtf", "short\r\n");
  const std::string body = "path=C%3A%5CMemos&cnpj=7890";

  // getmemo, which reads the fields of what arrived: both runs do the same work.
  const launch::Result honest = launch::run(
      cgi(cgi_env("/getmemo", std::to_string(body.size()), drives), launch::bytes(body)), std::chrono::seconds(20));
  const launch::Result huge =
      launch::run(cgi(cgi_env("/getmemo", "2147483647", drives), launch::bytes(body)), std::chrono::seconds(20));
  EXPECT_EQ(visible(honest.out), visible("short\r\n"));
  EXPECT_EQ(visible(huge.out), visible("short\r\n"));
  EXPECT_FALSE(huge.timed_out);
  EXPECT_LT(huge.max_rss_kib, honest.max_rss_kib + 16 * 1024)
      << "KiB held with CONTENT_LENGTH 2147483647, against " << honest.max_rss_kib << " KiB with the true length";
  std::printf("  memory held: %ld KiB with the true length, %ld KiB with 2147483647\n", honest.max_rss_kib,
              huge.max_rss_kib);
}

// Standard output a file opened for appending, which the kernel will not
// move file bytes into (sendfile fails with EINVAL): a memo stored by
// setmemo, which would go out as the file, arrives whole by copy, after
// what the file held.
TEST(StreamFaults, an_output_opened_for_appending_gets_the_memo_by_copy) {
  ScratchDir scratch;
  const std::string drives = scratch.path() + "/drives";
  std::filesystem::create_directories(drives + "/c/Memos");
  std::string memo;
  while (memo.size() < (2u << 20)) memo += "stored memo line " + std::to_string(memo.size()) + "\r\n";
  write_file(drives + "/c/Memos/7890.rtf", memo);
  const std::string out_file = scratch.path() + "/out";
  write_file(out_file, "before\n");

  const std::string body = "path=C%3A%5CMemos&cnpj=7890";
  int out = ::open(out_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(out, 0);
  launch::Command command =
      cgi(cgi_env("/getmemo", std::to_string(body.size()), drives, "HTTP/1.1"), launch::bytes(body), launch::to_descriptor(out));
  command.err = launch::closed_output();
  const launch::Result r = launch::run(command, std::chrono::seconds(20));
  ::close(out);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << " signal " << r.signal;
  const std::string want = "before\n" + answers::ok(memo);
  const std::string have = read_file(out_file);
  EXPECT_TRUE(have == want) << "have " << visible(have, 200) << "\nwant " << visible(want, 200);
}

}  // namespace
}  // namespace proof
