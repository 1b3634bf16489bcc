// The program in its FastCGI mode, started on a listener as a web server
// starts it: hostile records, each followed by a check that the next
// connection is served; peers that go away mid-request; many connections at
// once; deadlines for silent, stalled and unread connections; stopping; the
// worker pool; the TCP peer list; socket activation; and the mode chosen by
// what standard input is.
// Usage: fastcgi_tests PROGRAM

#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/blackbox/answers.h"
#include "tests/support/launch.h"
#include "tests/support/sockets.h"

namespace {

using namespace fcgi_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string program;

using answers::kSaved;

Vars memo_vars(const char* action, std::size_t length) {
  return {{"SERVER_PROTOCOL", "HTTP/1.1"}, {"REQUEST_METHOD", "POST"}, {"PATH_INFO", action},
          {"CONTENT_LENGTH", std::to_string(length)}};
}

std::string complete(unsigned id, std::string_view out) {
  std::string s;
  if (!out.empty()) s += padded(STDOUT, id, out);
  return s + record(STDOUT, id, "") + record(END_REQUEST, id, end_body(0, REQUEST_COMPLETE));
}

// The program on a listener in a fresh directory, its drive C: there. Its
// own environment also holds request values, which must play no part.
class Served : public ::testing::Test {
 protected:
  void SetUp() override { start("unix:" + dir_ + "/listener", {}); }

  void start(const std::string& address, std::vector<std::string> env) {
    address_ = address;
    fs::create_directories(dir_ + "/drives/c/Memos");
    env.push_back("ZORVAN_DRIVES=" + dir_ + "/drives");
    for (const char* name : {"PATH_INFO=/setmemo", "REQUEST_METHOD=POST", "SERVER_PROTOCOL=HTTP/1.1", "CONTENT_LENGTH=9",
                             "QUERY_STRING=ano=1"}) {
      env.emplace_back(name);
    }
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    int listener = listen_on(address_);
    launch::Command command{.argv = {program}, .env = env, .in = launch::from_descriptor(listener),
                            .out = launch::inherited(), .err = launch::inherited()};
    server_.emplace(command);
    ::close(listener);
  }

  void TearDown() override {
    if (serving()) {
      const launch::Ending e = server_->stop(10s);
      EXPECT_EQ(e.timed_out ? -1 : e.code(), 0) << "exit code after SIGTERM";
    }
    server_.reset();
    fs::remove_all(dir_);
  }

  // Whether the program started last has not been seen to end.
  bool serving() const { return server_ && server_->running(); }

  // Its exit code once it ends within `limit` (128 + a signal's number),
  // or -1 while it is still running.
  int ended_with(std::chrono::milliseconds limit) {
    std::optional<launch::Ending> e = server_->wait_for(limit);
    return e ? e->code() : -1;
  }

  // Sends `bytes` on a new connection, closes the sending side when
  // `half_close` (a peer that went away), and reads until the program closes
  // the connection or `timeout` passes.
  Reply exchange(std::string_view bytes, bool half_close = false, std::chrono::milliseconds timeout = 10s) {
    int fd = connect_to(address_);
    send_all(fd, bytes);
    if (half_close) ::shutdown(fd, SHUT_WR);
    Reply r = receive(fd, timeout);
    ::close(fd);
    return r;
  }

  std::string memo_file() const { return dir_ + "/drives/c/Memos/7890.rtf"; }

  // Returns once the program answers, so that it has set up its handling
  // of SIGTERM (a slow start, under a sanitizer, must not look like a
  // program that ignores a stop).
  void wait_until_serving() {
    EXPECT_EQ(exchange(request(1, {}, "")).bytes, complete(1, "")) << "the program does not answer";
  }

  // A memo round trip on two new connections, each answered in full.
  void expect_serving(const std::string& after) {
    std::string set_body = "path=C%3A%5CMemos&cnpj=7.8%2F9-0&memo=" + after;
    Reply r = exchange(request(1, memo_vars("/setmemo", set_body.size()), set_body));
    EXPECT_TRUE(r.closed) << after;
    EXPECT_EQ(describe(parse(r.bytes)), describe(parse(complete(1, answers::ok(kSaved))))) << "after: " << after;
    std::string get_body = "path=C:\\Memos&cnpj=7890";
    r = exchange(request(2, memo_vars("/getmemo", get_body.size()), get_body));
    std::string memo = after + "\r\n";
    EXPECT_EQ(describe(parse(r.bytes)), describe(parse(complete(2, answers::ok(memo))))) << "after: " << after;
  }

  std::string dir_ = [] {
    std::string d = fs::temp_directory_path().string() + "/fastcgi_tests.XXXXXX";
    if (::mkdtemp(d.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return d;
  }();
  std::string address_;
  std::optional<launch::Process> server_;
};

TEST_F(Served, hostile_records_end_their_connection_and_the_next_is_served) {
  struct Case {
    const char* name;
    std::string bytes;
    bool half_close;   // the peer stops sending and waits
    std::string want;  // the answer before the program closes
  };
  const std::string params = stream(PARAMS, 1, pairs(memo_vars("/setmemo", 9)));
  const std::string begin = begin_request(1);
  const Case cases[] = {
      {"version 2", record(BEGIN_REQUEST, 1, std::string("\0\1\0\0\0\0\0\0", 8), 0, 2), false, ""},
      {"version 0 after a request", request(1, {}, "", KEEP_CONN) + record(GET_VALUES, 0, "", 0, 0), false, complete(1, "")},
      {"BEGIN_REQUEST of 0 bytes", record(BEGIN_REQUEST, 1, ""), false, ""},
      {"BEGIN_REQUEST of 9 bytes", record(BEGIN_REQUEST, 1, std::string(9, '\1')), false, ""},
      {"a header cut short", begin + params + std::string("\1\5\0\1", 4), true, ""},
      {"content length past the end", begin + params + record(STDIN, 1, "path=C:", 0, 1, 9000), true, ""},
      {"padding past the end", begin + params + record(STDIN, 1, "path=C:\\M", 200).substr(0, 8 + 9 + 50), true, ""},
      {"a pair longer than PARAMS", begin + stream(PARAMS, 1, std::string("\x7f\x7f" "PATH_INFO", 11)) + stream(STDIN, 1, ""), false, ""},
      {"a 2 GB value length", begin + stream(PARAMS, 1, std::string("\x09\xff\xff\xff\xff" "PATH_INFO/", 15)) + stream(STDIN, 1, ""), false, ""},
      {"PARAMS over 1 MB", begin + stream(PARAMS, 1, pair("X", std::string(1 << 20, 'x'))), false, ""},
      {"a 64 KB name", begin + stream(PARAMS, 1, pair(std::string(65536, 'N'), "v")) + stream(STDIN, 1, ""), false, complete(1, "")},
      {"zero-length everything", record(0, 0, "", 0, 1) + begin + record(PARAMS, 1, "") + record(STDIN, 1, "") + begin_request(1),
       false, padded(UNKNOWN_TYPE, 0, std::string(8, '\0')) + complete(1, "")},
      {"only a connection", "", true, ""},
      {"garbage", std::string(100, '\xff'), false, ""},
      {"the request in hand begun again", begin + params + begin, false, ""},
  };
  for (const Case& c : cases) {
    Reply r = exchange(c.bytes, c.half_close);
    EXPECT_TRUE(r.closed) << c.name << ": the connection was left open";
    EXPECT_EQ(describe(parse(r.bytes)), describe(parse(c.want))) << c.name;
    expect_serving(c.name[0] == 'a' ? "after" : "next");
  }
}

TEST_F(Served, a_request_cut_short_touches_no_file) {
  std::ofstream(memo_file(), std::ios::binary) << "old\r\n";
  std::string body = "path=C%3A%5CMemos&cnpj=7890&memo=new";
  const std::string start = begin_request(1, RESPONDER, KEEP_CONN) + stream(PARAMS, 1, pairs(memo_vars("/setmemo", body.size())));
  // The whole body arrived, but not the record that ends STDIN.
  Reply r = exchange(start + record(STDIN, 1, body), true);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
  // ABORT_REQUEST before the end of STDIN.
  r = exchange(start + record(STDIN, 1, body) + record(ABORT_REQUEST, 1, ""), true);
  EXPECT_EQ(describe(parse(r.bytes)), describe(parse(record(END_REQUEST, 1, end_body(0, REQUEST_COMPLETE)))));
  std::ifstream in(memo_file(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old\r\n");
}

TEST_F(Served, params_alone_carry_the_request_and_drives_come_from_the_process) {
  // The process's own PATH_INFO and CONTENT_LENGTH play no part: empty
  // PARAMS choose no action and write nothing.
  EXPECT_EQ(exchange(request(1, {}, "path=C:\\Memos&cnpj=1")).bytes, complete(1, ""));
  // ZORVAN_DRIVES sent as a request value does not move the drives.
  std::string body = "path=C:\\Memos&cnpj=7890&memo=x";
  Vars vars = memo_vars("/setmemo", body.size());
  vars.insert(vars.begin(), {"ZORVAN_DRIVES", dir_ + "/elsewhere"});
  EXPECT_EQ(exchange(request(1, vars, body)).bytes, complete(1, answers::ok(kSaved)));
  EXPECT_TRUE(fs::exists(memo_file()));
}

TEST_F(Served, memo_dirs_come_from_the_process_never_from_params) {
  struct Answer {
    std::string out, log;
  };
  auto save_in = [&](const std::string& path, const std::string& params_list) {
    fs::create_directories(dir_ + "/drives/c/Other");
    std::string body = "path=" + path + "&cnpj=7890&memo=x";
    Vars vars = memo_vars("/setmemo", body.size());
    vars.insert(vars.begin(), {"ZORVAN_MEMO_DIRS", params_list});
    Answer a;
    for (const Record& r : parse(exchange(request(1, vars, body)).bytes)) {
      if (r.type == STDOUT) a.out += r.content;
      if (r.type == STDERR) a.log += r.content;
    }
    return a;
  };
  const std::string saved = answers::ok(kSaved);
  const std::string refused = answers::create_failure("C:\\Other\\7890.rtf", answers::reason(EACCES));
  // Unset in the process: a list sent as a request value holds nothing back.
  EXPECT_EQ(save_in("C:\\Other", "C:\\Memos").out, saved);
  // Set in the process: request values neither widen nor empty it, and the
  // process, confined once, goes on serving. A refusal is logged.
  TearDown();
  start(address_, {"ZORVAN_MEMO_DIRS=C:\\Memos"});
  for (const char* params_list : {"C:\\Other", ""}) {
    Answer a = save_in("C:\\Other", params_list);
    EXPECT_EQ(a.out, answers::ok(refused)) << "ZORVAN_MEMO_DIRS in PARAMS: " << params_list;
    EXPECT_EQ(a.log, answers::logged("setmemo", refused));
  }
  EXPECT_EQ(save_in("C:\\Memos", "C:\\Other").out, saved);
  EXPECT_FALSE(fs::exists(dir_ + "/drives/c/Other/7890.rtf"));
  EXPECT_TRUE(fs::exists(memo_file()));
}

TEST_F(Served, workers_inherit_the_confinement) {
  if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) <= 0) {
    GTEST_SKIP() << "this kernel offers no Landlock: nothing confines the workers";
  }
  wait_until_serving();
  TearDown();
  start(address_, {"ZORVAN_MEMO_DIRS=C:\\Memos", "ZORVAN_WORKERS=2"});
  fs::create_directories(dir_ + "/drives/c/Other");
  std::ofstream(dir_ + "/drives/c/Other/1.rtf", std::ios::binary) << "outside\r\n";
  fs::create_directory_symlink("../Other", dir_ + "/drives/c/Memos/other");
  // A link inside the directory passes the program's own check; the kernel
  // refuses what lies behind it, in whichever worker takes the request.
  const std::string refused = answers::open_failure("C:\\Memos\\other\\1.rtf", answers::reason(EACCES));
  std::string body = "path=C:\\Memos\\other&cnpj=1";
  for (int i = 0; i < 4; ++i) {
    std::string out;
    for (const Record& r : parse(exchange(request(1, memo_vars("/getmemo", body.size()), body)).bytes)) {
      if (r.type == STDOUT) out += r.content;
    }
    EXPECT_EQ(out, answers::ok(refused)) << "request " << i;
  }
  expect_serving("pool");
}

TEST_F(Served, sigterm_drops_a_request_not_yet_handled_and_exits_0_at_once) {
  std::ofstream(memo_file(), std::ios::binary) << "old\r\n";
  wait_until_serving();
  std::string body = "path=C%3A%5CMemos&cnpj=7890&memo=last";
  int fd = connect_to(address_);
  // The whole body, but not the record that ends STDIN: not yet handled.
  send_all(fd, begin_request(1) + stream(PARAMS, 1, pairs(memo_vars("/setmemo", body.size()))) + record(STDIN, 1, body));
  std::this_thread::sleep_for(200ms);
  server_->signal(SIGTERM);
  EXPECT_EQ(ended_with(2s), 0) << "a stop must not wait for a request that is not complete";
  send_all(fd, record(STDIN, 1, ""));
  Reply r = receive(fd, 2s);
  ::close(fd);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
  std::ifstream in(memo_file(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old\r\n");
}

// A server that keeps connections may send a request on a kept one just as
// the stop comes: it is answered, and the connection closed right after
// the answer (nginx, told so with the answer, does not keep it).
TEST_F(Served, sigterm_answers_a_request_on_a_kept_connection_then_closes_it_and_exits_0) {
  struct Case {
    const char* server;
    Vars vars;
    std::string after_answer;
  };
  const Case cases[] = {
      {"any server", {}, ""},
      {"nginx", {{"SERVER_SOFTWARE", "nginx/1.22.1"}}, record(GET_VALUES_RESULT, 0, "")},
  };
  for (const Case& c : cases) {
    if (!serving()) start(address_, {});
    int fd = connect_to(address_);
    send_all(fd, request(1, c.vars, "", KEEP_CONN));
    EXPECT_EQ(receive(fd, 10s, [](const std::string& b) { return has_end(b, 1); }).bytes, complete(1, "")) << c.server;
    server_->signal(SIGTERM);
    std::this_thread::sleep_for(100ms);
    send_all(fd, request(2, c.vars, "", KEEP_CONN));
    Reply r = receive(fd, 5s);
    EXPECT_TRUE(r.closed) << c.server;
    EXPECT_EQ(describe(parse(r.bytes)), describe(parse(complete(2, "") + c.after_answer))) << c.server;
    EXPECT_EQ(ended_with(5s), 0) << c.server;
    ::close(fd);
  }
}

TEST_F(Served, a_connection_in_the_middle_of_a_request_or_idle_never_holds_back_another) {
  // A request begun and not finished, and kept connections idle after a
  // request, as a server's keepalive pool leaves them.
  int first = connect_to(address_);
  send_all(first, begin_request(1) + stream(PARAMS, 1, ""));
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(connect_to(address_));
    send_all(idle.back(), request(1, {}, "", KEEP_CONN));
    EXPECT_EQ(receive(idle.back(), 5s, [](const std::string& b) { return has_end(b, 1); }).bytes, complete(1, ""));
  }
  int silent = connect_to(address_);
  // A new connection is answered at once, and so is a kept one used again.
  int second = connect_to(address_);
  send_all(second, request(1, {}, ""));
  EXPECT_EQ(receive(second, 5s).bytes, complete(1, ""));
  send_all(idle[3], request(2, {}, "", KEEP_CONN));
  EXPECT_EQ(receive(idle[3], 5s, [](const std::string& b) { return has_end(b, 2); }).bytes, complete(2, ""));
  // The first is answered when it is complete.
  send_all(first, stream(STDIN, 1, ""));
  EXPECT_EQ(receive(first, 5s).bytes, complete(1, ""));
  for (int fd : idle) ::close(fd);
  for (int fd : {first, second, silent}) ::close(fd);
}

TEST_F(Served, get_values_tells_how_many_connections_a_process_keeps) {
  std::string asked = pair("FCGI_MAX_CONNS", "") + pair("FCGI_MAX_REQS", "") + pair("FCGI_MPXS_CONNS", "");
  int fd = connect_to(address_);
  send_all(fd, record(GET_VALUES, 0, asked));
  Reply r = receive(fd, 5s, [](const std::string& b) { return !parse(b).empty(); });
  ::close(fd);
  EXPECT_EQ(describe(parse(r.bytes)),
            describe(parse(padded(GET_VALUES_RESULT, 0,
                                  pair("FCGI_MAX_CONNS", "1024") + pair("FCGI_MAX_REQS", "1024") + pair("FCGI_MPXS_CONNS", "0")))));
}

TEST_F(Served, stdin_is_kept_only_within_the_limits_whatever_a_peer_sends) {
  std::string body = "path=C%3A%5CMemos&cnpj=7890&memo=m";
  // Warm up, so that the peak below counts only what these peers send.
  expect_serving("first");
  const long before = server_->peak_kib();
  ASSERT_GT(before, 0);
  const std::string chunk = record(STDIN, 1, std::string(65528, 'x'));
  struct Case {
    const char* name;
    std::string start;
    bool closes;  // the program closes the connection before the end
  };
  const Case cases[] = {
      // STDIN before the end of PARAMS counts toward their 1 MB.
      {"STDIN over 1 MB before PARAMS end", begin_request(1) + record(PARAMS, 1, pairs(memo_vars("/setmemo", body.size()))),
       true},
      // Past the content length, STDIN is read and dropped.
      {"STDIN far past the content length",
       begin_request(1) + stream(PARAMS, 1, pairs(memo_vars("/setmemo", body.size()))) + record(STDIN, 1, body), false},
  };
  for (const Case& c : cases) {
    int fd = connect_to(address_);
    send_all(fd, c.start);
    std::size_t sent = 0;
    for (int i = 0; i < 1024; ++i) {  // 64 MB
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (!c.closes) {
      send_all(fd, record(STDIN, 1, ""));
      Reply r = receive(fd, 10s);
      EXPECT_EQ(r.bytes, complete(1, answers::ok(kSaved))) << c.name;
    } else {
      EXPECT_LT(sent, 8u << 20) << c.name << ": the program kept reading";
      EXPECT_TRUE(receive(fd, 10s).closed) << c.name;
    }
    ::close(fd);
    const long after = server_->peak_kib();
    EXPECT_LT(after - before, 16 * 1024) << c.name << ": peak memory grew from " << before << " KiB to " << after << " KiB";
  }
  std::ifstream in(memo_file(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "m\r\n");
}

// The program with short deadlines, so that each shows in a second.
class Deadlines : public Served {
 protected:
  void SetUp() override {
    start("unix:" + dir_ + "/listener",
          {"ZORVAN_IDLE_TIMEOUT=0.6", "ZORVAN_REQUEST_TIMEOUT=0.6", "ZORVAN_WRITE_TIMEOUT=0.6"});
  }

  // How long until the program closes `fd`; at most `limit`.
  static std::chrono::milliseconds time_to_close(int fd, std::chrono::milliseconds limit = 5s) {
    auto begun = std::chrono::steady_clock::now();
    Reply r = receive(fd, limit);
    EXPECT_TRUE(r.closed) << "still open after " << limit.count() << " ms";
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  }

  // A memo large enough that its answer fills every buffer on the way.
  void write_big_memo() {
    std::ofstream out(memo_file(), std::ios::binary);
    std::string line(998, 'L');
    for (int i = 0; i < 5000; ++i) out << line << "\r\n";
  }

  std::string save_memo(const std::string& text) {
    std::string body = "path=C%3A%5CMemos&cnpj=7890&memo=" + text;
    Reply r = exchange(request(1, memo_vars("/setmemo", body.size()), body), false, 5s);
    std::string out = stdout_of(parse(r.bytes), 1);
    return out.substr(out.find("\r\n\r\n") + 4);
  }
};

TEST_F(Deadlines, silent_and_stalled_connections_are_closed_after_their_deadline) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer;  // what comes before the close
  };
  std::string body = "path=C%3A%5CMemos&cnpj=7890&memo=never";
  const std::string begun = begin_request(1) + stream(PARAMS, 1, pairs(memo_vars("/setmemo", body.size())));
  const Case cases[] = {
      {"a silent connection", "", ""},
      {"idle after a kept request", request(1, {}, "", KEEP_CONN), complete(1, "")},
      {"a request whose STDIN stops", begun + record(STDIN, 1, body), ""},
      {"a record cut short", begun + record(STDIN, 1, body).substr(0, 12), ""},
      {"a header cut short", begun.substr(0, 5), ""},
  };
  for (const Case& c : cases) {
    int fd = connect_to(address_);
    send_all(fd, c.bytes);
    auto begun_at = std::chrono::steady_clock::now();
    Reply r = receive(fd, 5s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun_at);
    ::close(fd);
    EXPECT_TRUE(r.closed) << c.name << ": still open after 5 s";
    EXPECT_EQ(describe(parse(r.bytes)), describe(parse(c.answer))) << c.name;
    EXPECT_GE(took.count(), 500) << c.name << ": closed before its deadline";
    EXPECT_LE(took.count(), 3000) << c.name;
  }
  EXPECT_FALSE(fs::exists(memo_file())) << "a request that never ended was handled";
}

TEST_F(Deadlines, a_body_that_keeps_coming_slowly_is_served_whatever_it_takes_in_all) {
  std::string body = "path=C%3A%5CMemos&cnpj=7890&memo=slow";
  int fd = connect_to(address_);
  send_all(fd, begin_request(1) + stream(PARAMS, 1, pairs(memo_vars("/setmemo", body.size()))));
  // One byte every 0.2 s: 1.4 s in all, more than twice the deadline.
  std::string in_records = record(STDIN, 1, body) + record(STDIN, 1, "");
  for (std::size_t i = 0; i < 7; ++i) {
    std::this_thread::sleep_for(200ms);
    send_all(fd, in_records.substr(i, 1));
  }
  send_all(fd, in_records.substr(7));
  Reply r = receive(fd, 5s);
  ::close(fd);
  EXPECT_EQ(r.bytes, complete(1, answers::ok(kSaved)));
}

TEST_F(Deadlines, a_peer_that_never_reads_is_cut_off_and_the_memo_lock_released) {
  write_big_memo();
  std::string body = "path=C%3A%5CMemos&cnpj=7890";
  int reader = connect_to(address_);
  int size = 4096;
  ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  send_all(reader, request(1, memo_vars("/getmemo", body.size()), body));
  std::this_thread::sleep_for(200ms);
  // The answer in flight holds the memo: a save is answered at once, and
  // refused.
  auto begun = std::chrono::steady_clock::now();
  std::string refused = save_memo("new");
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  EXPECT_NE(refused, kSaved) << "a save replaced a memo while it was being read";
  EXPECT_LE(took.count(), 500) << "the save waited on the peer that does not read";
  // Past the write deadline the answer is cut off and the memo let go.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(save_memo("new"), kSaved) << "the memo was still held after the write deadline";
  EXPECT_TRUE(receive(reader, 5s).closed);
  ::close(reader);
  std::ifstream in(memo_file(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new\r\n");
}

TEST_F(Deadlines, sigterm_ends_the_program_promptly_in_every_state) {
  struct Case {
    const char* name;
    std::function<int()> make_state;  // a connection in that state
  };
  std::string get_body = "path=C%3A%5CMemos&cnpj=7890";
  std::string set_body = "path=C%3A%5CMemos&cnpj=7890&memo=x";
  const Case cases[] = {
      {"waiting for a connection", [] { return -1; }},
      {"a silent connection", [this] { return connect_to(address_); }},
      {"a body arriving slowly",
       [&] {
         int fd = connect_to(address_);
         send_all(fd, begin_request(1) + stream(PARAMS, 1, pairs(memo_vars("/setmemo", set_body.size()))) +
                          record(STDIN, 1, set_body.substr(0, 5)));
         return fd;
       }},
      {"an answer nobody reads",
       [&] {
         write_big_memo();
         int fd = connect_to(address_);
         int size = 4096;
         ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
         send_all(fd, request(1, memo_vars("/getmemo", get_body.size()), get_body));
         return fd;
       }},
  };
  for (const Case& c : cases) {
    // A write deadline far away: the stop, not the deadline, must end it.
    if (serving()) wait_until_serving();
    TearDown();
    start("unix:" + dir_ + "/listener", {"ZORVAN_IDLE_TIMEOUT=60", "ZORVAN_REQUEST_TIMEOUT=60", "ZORVAN_WRITE_TIMEOUT=60"});
    wait_until_serving();
    int fd = c.make_state();
    std::this_thread::sleep_for(300ms);
    server_->signal(SIGTERM);
    auto begun = std::chrono::steady_clock::now();
    int code = ended_with(5s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    EXPECT_EQ(code, 0) << c.name;
    EXPECT_LE(took.count(), 2500) << c.name;
    if (code == -1) server_->kill();
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(Deadlines, params_that_trickle_in_are_cut_off_a_while_after_their_request_began) {
  int fd = connect_to(address_);
  const std::string begun = begin_request(1) + stream(PARAMS, 1, pairs(memo_vars("/getmemo", 9)));
  send_all(fd, begun.substr(0, 17));
  auto start = std::chrono::steady_clock::now();
  // A byte every 0.2 s: each one well within the deadline of 0.6 s, the
  // whole far beyond it.
  bool closed = false;
  for (std::size_t i = 17; i < begun.size() && !closed; ++i) {
    std::this_thread::sleep_for(200ms);
    closed = ::send(fd, begun.data() + i, 1, MSG_NOSIGNAL) != 1 || receive(fd, 1ms).closed;
    if (std::chrono::steady_clock::now() - start > 4s) break;
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ::close(fd);
  EXPECT_TRUE(closed) << "PARAMS that trickled in held the connection for " << took.count() << " ms";
  EXPECT_GE(took.count(), 500);
  EXPECT_LE(took.count(), 2000);
}

// A peer that reads a large memo slowly, as a slow HTTP client behind a
// server that does not buffer answers reads it: `chunk` bytes, then a
// pause of `pause`, and again.
class SlowReader {
 public:
  SlowReader(const std::string& address, const std::string& request, std::size_t chunk = 4096,
             std::chrono::milliseconds pause = 50ms)
      : fd_(connect_to(address)) {
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    send_all(fd_, request);
    thread_ = std::thread([this, chunk, pause] {
      std::string buffer(std::max<std::size_t>(chunk, 16384), '\0');
      for (;;) {
        if (!fast_) std::this_thread::sleep_for(pause);
        if (leaving_) break;
        // A close is seen at once, before what is still buffered is read.
        pollfd p{fd_, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) ended_ = true;
        ssize_t n = ::recv(fd_, buffer.data(), fast_ ? buffer.size() : chunk, 0);
        if (n <= 0) {
          ended_ = ended_ || !leaving_;
          break;
        }
        bytes_.append(buffer.data(), static_cast<std::size_t>(n));
        taken_ += static_cast<std::size_t>(n);
      }
    });
  }
  ~SlowReader() {
    if (!leaving_) fast_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads the rest at full speed; the whole answer once the program closes.
  std::string rest() {
    fast_ = true;
    thread_.join();
    return bytes_;
  }
  // Whether the program closed the connection (seen within a pause).
  bool ended() const { return ended_; }
  std::size_t taken() const { return taken_; }
  // Closes its end without reading further (what is left unread makes it
  // a reset, over TCP).
  void leave() {
    leaving_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::atomic<bool> fast_{false};
  std::atomic<bool> leaving_{false};
  std::atomic<bool> ended_{false};
  std::atomic<std::size_t> taken_{0};
  std::string bytes_;
  std::thread thread_;
};

TEST_F(Served, a_slow_reader_holds_only_its_own_answer_with_or_without_workers) {
  std::string memo;
  for (int i = 0; memo.size() < (8 << 20); ++i) memo += "line " + std::to_string(i) + " of a long memo\r\n";
  const std::string get_body = "path=C%3A%5CMemos&cnpj=7890";
  for (const char* workers : {"", "ZORVAN_WORKERS=2"}) {
    if (serving()) wait_until_serving();
    TearDown();
    start("unix:" + dir_ + "/listener", {workers});
    wait_until_serving();
    { std::ofstream(memo_file(), std::ios::binary) << memo; }
    { std::ofstream(dir_ + "/drives/c/Memos/1234.rtf", std::ios::binary) << "short memo\r\n"; }
    SlowReader reader(address_, request(1, memo_vars("/getmemo", get_body.size()), get_body));
    std::this_thread::sleep_for(300ms);
    for (int round = 0; round < 3; ++round) {
      auto begun = std::chrono::steady_clock::now();
      std::string other = "path=C%3A%5CMemos&cnpj=1234";
      Reply r = exchange(request(2, memo_vars("/getmemo", other.size()), other), false, 5s);
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
      EXPECT_EQ(stdout_of(parse(r.bytes), 2), answers::ok("short memo\r\n")) << workers;
      EXPECT_LE(took.count(), 500) << workers << ": another request waited on the slow reader";
    }
    // The memo is being read: a save of it is refused, at once.
    std::string set_body = "path=C%3A%5CMemos&cnpj=7890&memo=new";
    Reply refused = exchange(request(3, memo_vars("/setmemo", set_body.size()), set_body), false, 5s);
    EXPECT_TRUE(has_end(refused.bytes, 3)) << workers;
    EXPECT_EQ(stdout_of(parse(refused.bytes), 3).find(kSaved), std::string::npos) << workers;
    // The slow answer is whole and exact; then the save goes through.
    std::string answer = reader.rest();
    EXPECT_TRUE(stdout_of(parse(answer), 1) == answers::ok(memo)) << workers << ": the slow answer is not the memo";
    Reply saved = exchange(request(4, memo_vars("/setmemo", set_body.size()), set_body), false, 5s);
    EXPECT_EQ(stdout_of(parse(saved.bytes), 4), answers::ok(kSaved)) << workers;
  }
}

TEST_F(Served, connections_trickling_params_cannot_shut_out_a_new_request) {
  wait_until_serving();
  TearDown();
  start("unix:" + dir_ + "/listener", {"ZORVAN_MAX_CONNECTIONS=256"});
  wait_until_serving();
  const std::string begun = begin_request(1) + stream(PARAMS, 1, pairs(memo_vars("/getmemo", 9)));
  std::vector<int> hoarders;
  for (int i = 0; i < 256; ++i) {
    hoarders.push_back(connect_to(address_));
    send_all(hoarders.back(), begun.substr(0, 17));
  }
  std::this_thread::sleep_for(300ms);
  for (int fd : hoarders) send_all(fd, begun.substr(17, 1));
  // Every slot holds a request begun; the oldest gives way to a new one.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(request(1, {}, ""), false, 5s).bytes, complete(1, ""));
  EXPECT_LE(std::chrono::steady_clock::now() - start, 2s);
  for (int fd : hoarders) ::close(fd);
}

// An 8 MiB memo in the memo file of `served`, and a short one (1234).
std::string write_large_memo(const std::string& file) {
  std::string memo;
  for (int i = 0; memo.size() < (8 << 20); ++i) memo += "line " + std::to_string(i) + " of a long memo\r\n";
  std::ofstream(file, std::ios::binary) << memo;
  std::ofstream(fs::path(file).parent_path() / "1234.rtf", std::ios::binary) << "short memo\r\n";
  return memo;
}

const std::string kLargeMemoBody = "path=C%3A%5CMemos&cnpj=7890";
const std::string kShortMemoBody = "path=C%3A%5CMemos&cnpj=1234";

TEST_F(Served, crawling_readers_at_the_limit_give_way_to_a_new_client_and_faster_readers_keep_their_places) {
  wait_until_serving();
  TearDown();
  start("unix:" + dir_ + "/listener", {"ZORVAN_MAX_CONNECTIONS=32"});
  wait_until_serving();
  write_large_memo(memo_file());
  const std::string get = request(1, memo_vars("/getmemo", kLargeMemoBody.size()), kLargeMemoBody);
  // 28 crawl at 8 KiB a second, 4 read at 256 KiB a second: 32, the limit.
  std::vector<std::unique_ptr<SlowReader>> crawlers;
  std::vector<std::unique_ptr<SlowReader>> readers;
  for (int i = 0; i < 28; ++i) crawlers.push_back(std::make_unique<SlowReader>(address_, get, 4096, 500ms));
  for (int i = 0; i < 4; ++i) readers.push_back(std::make_unique<SlowReader>(address_, get, 65536, 250ms));
  const auto ended = [](const std::vector<std::unique_ptr<SlowReader>>& v) {
    return std::count_if(v.begin(), v.end(), [](const auto& r) { return r->ended(); });
  };
  // Past the 10 s over which a pace is measured: at the limit with nobody
  // new, and below it, no reader is closed for its pace.
  std::this_thread::sleep_for(11500ms);
  EXPECT_EQ(ended(crawlers), 0);
  EXPECT_EQ(ended(readers), 0);

  const auto begun = std::chrono::steady_clock::now();
  Reply r = exchange(request(2, memo_vars("/getmemo", kShortMemoBody.size()), kShortMemoBody), false, 10s);
  const auto waited = std::chrono::steady_clock::now() - begun;
  std::printf("[          ] a new client waited %lld ms at the limit of crawling readers\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  EXPECT_EQ(stdout_of(parse(r.bytes), 2), answers::ok("short memo\r\n"));
  EXPECT_LE(waited, 1s) << "a new client waited on crawling readers";
  // The slowest crawler gave way; the readers that read faster than
  // ZORVAN_MIN_SEND_RATE go on reading.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ended(crawlers), 1);
  EXPECT_EQ(ended(readers), 0);
  for (auto& reader : readers) EXPECT_GT(reader->taken(), std::size_t{1} << 20);
  for (auto& c : crawlers) c->leave();
  for (auto& reader : readers) reader->leave();
}

TEST_F(Deadlines, sigterm_lets_answers_in_flight_finish_briefly_and_closes_the_rest) {
  wait_until_serving();
  TearDown();
  start("unix:" + dir_ + "/listener", {"ZORVAN_WRITE_TIMEOUT=60"});
  wait_until_serving();
  write_big_memo();
  std::string body = "path=C%3A%5CMemos&cnpj=7890";
  int stalled = connect_to(address_);
  int size = 4096;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  send_all(stalled, request(1, memo_vars("/getmemo", body.size()), body));
  int reading = connect_to(address_);
  send_all(reading, request(2, memo_vars("/getmemo", body.size()), body));
  std::this_thread::sleep_for(200ms);
  server_->signal(SIGTERM);
  auto stopped = std::chrono::steady_clock::now();
  Reply whole = receive(reading, 5s);
  EXPECT_TRUE(has_end(whole.bytes, 2)) << "an answer read at full speed was cut off by the stop";
  // The other peer still takes nothing a while after the stop.
  std::this_thread::sleep_until(stopped + 1500ms);
  Reply cut = receive(stalled, 5s);
  EXPECT_TRUE(cut.closed) << "an answer nobody reads was left open after the stop";
  EXPECT_FALSE(has_end(cut.bytes, 1));
  EXPECT_EQ(ended_with(3s), 0);
  ::close(stalled);
  ::close(reading);
}


// The process id of every process whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

class Workers : public Served {
 protected:
  void SetUp() override { start("unix:" + dir_ + "/listener", {"ZORVAN_WORKERS=2"}); }

  std::vector<pid_t> wait_for_workers(std::size_t n) {
    std::vector<pid_t> w;
    for (int i = 0; i < 200; ++i) {
      w = children_of(server_->pid());
      if (w.size() == n) break;
      std::this_thread::sleep_for(20ms);
    }
    return w;
  }
};

TEST_F(Workers, more_clients_than_processes_on_kept_connections_are_all_served) {
  ASSERT_EQ(wait_for_workers(2).size(), 2u);
  constexpr int kClients = 8;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      int fd = connect_to(address_);
      for (unsigned id = 1; id <= 20; ++id) {
        Vars vars = {{"SERVER_PROTOCOL", "HTTP/1.1"}, {"PATH_INFO", "/balancete"}, {"QUERY_STRING", "ano=" + std::to_string(c)}};
        send_all(fd, request(id, vars, "", KEEP_CONN));
        Reply r = receive(fd, 5s, [id](const std::string& b) { return has_end(b, id); });
        if (has_end(r.bytes, id)) ++answered;
        if (id % 5 == 0) std::this_thread::sleep_for(20ms);  // an idle moment on a kept connection
      }
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * 20);
}

TEST_F(Workers, a_worker_that_dies_is_replaced_and_sigterm_stops_them_all) {
  std::vector<pid_t> first = wait_for_workers(2);
  ASSERT_EQ(first.size(), 2u);
  ::kill(first[0], SIGKILL);
  std::this_thread::sleep_for(300ms);
  std::vector<pid_t> now = wait_for_workers(2);
  EXPECT_EQ(now.size(), 2u);
  EXPECT_EQ(std::count(now.begin(), now.end(), first[0]), 0) << "the dead worker is still listed";
  expect_serving("after a worker died");
  // A kept connection in a worker, then SIGTERM to the parent: all end, 0.
  int fd = connect_to(address_);
  send_all(fd, request(1, {}, "", KEEP_CONN));
  receive(fd, 5s, [](const std::string& b) { return has_end(b, 1); });
  server_->signal(SIGTERM);
  EXPECT_EQ(ended_with(5s), 0);
  for (pid_t w : now) EXPECT_NE(::kill(w, 0), 0) << "worker " << w << " outlived the parent";
  ::close(fd);
}

// Whether process `pid` ends within `timeout` (a zombie left to whoever
// adopted it counts as ended).
bool ends_within(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    std::size_t close = line.rfind(')');
    if (close != std::string::npos && line.compare(close, 3, ") Z") == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(Workers, workers_of_a_parent_killed_outright_finish_the_answer_in_hand_and_end) {
  std::vector<pid_t> workers = wait_for_workers(2);
  ASSERT_EQ(workers.size(), 2u);
  std::string memo;
  for (int i = 0; memo.size() < (4 << 20); ++i) memo += "line " + std::to_string(i) + " of a long memo\r\n";
  { std::ofstream(memo_file(), std::ios::binary) << memo; }
  const std::string body = "path=C%3A%5CMemos&cnpj=7890";
  // A worker has an answer in hand, read slowly, when the parent is killed
  // (as the OOM killer would): nothing passes a stop on.
  SlowReader reader(address_, request(1, memo_vars("/getmemo", body.size()), body));
  std::this_thread::sleep_for(300ms);
  server_->signal(SIGKILL);
  EXPECT_EQ(ended_with(5s), 128 + SIGKILL);
  EXPECT_TRUE(stdout_of(parse(reader.rest()), 1) == answers::ok(memo)) << "the answer in hand was cut off";
  for (pid_t w : workers) {
    if (ends_within(w, 5s)) continue;
    ADD_FAILURE() << "worker " << w << " outlived its parent";
    ::kill(w, SIGKILL);
  }
}

// The program on `listener` with `env` as its whole environment, its
// standard output and error the test's.
launch::Command on_listener(int listener, std::vector<std::string> env) {
  return {.argv = {program}, .env = std::move(env), .in = launch::from_descriptor(listener),
          .out = launch::inherited(), .err = launch::inherited()};
}

TEST(Settings, a_bad_setting_is_a_start_up_failure) {
  for (const char* setting : {"ZORVAN_IDLE_TIMEOUT=abc", "ZORVAN_REQUEST_TIMEOUT=0", "ZORVAN_WRITE_TIMEOUT=-1",
                              "ZORVAN_IDLE_TIMEOUT=1e3", "ZORVAN_WORKERS=0", "ZORVAN_WORKERS=2x", "ZORVAN_WORKERS=1000",
                              "ZORVAN_DRIVES=srv/zorvan", "ZORVAN_TRUSTED_ORIGINS=https://x:",
                              "ZORVAN_MAX_CONNECTIONS=0", "ZORVAN_MIN_SEND_RATE=fast"}) {
    int listener = listen_on("127.0.0.1:" + std::to_string(free_port()));
    launch::Command command = on_listener(listener, {setting});
    command.err = launch::capture();
    const launch::Result r = launch::run(command, 5s);
    EXPECT_EQ(r.timed_out ? -1 : r.code(), 1) << setting;
    std::string name = std::string(setting).substr(0, std::string(setting).find('='));
    EXPECT_EQ(r.err.rfind(answers::kLogPrefix + name, 0), 0u) << setting << ": " << visible(r.err);
    ::close(listener);
  }
}

TEST(SocketActivation, a_listener_on_descriptor_3_for_this_process_is_served) {
  struct Case {
    const char* name;
    bool pid_is_ours;
    const char* fds;
    bool served;
  };
  const Case cases[] = {
      {"LISTEN_FDS=1 for this process", true, "1", true},
      {"LISTEN_PID of another process", false, "1", false},
      {"LISTEN_FDS=2", true, "2", false},
  };
  for (const Case& c : cases) {
    std::string path = fs::temp_directory_path().string() + "/zorvan-activation-" + std::to_string(::getpid());
    int listener = listen_on("unix:" + path);
    launch::Command command = on_listener(listener, {std::string("LISTEN_FDS=") + c.fds});
    command.in = launch::from_file("/dev/null");
    command.more_descriptors = {{3, listener}};
    if (c.pid_is_ours) {
      command.pid_variable = "LISTEN_PID";
    } else {
      command.env.push_back("LISTEN_PID=1");
    }
    launch::Process activated(command);
    ::close(listener);
    if (c.served) {
      int fd = connect_to("unix:" + path);
      send_all(fd, request(1, {}, ""));
      EXPECT_EQ(receive(fd, 5s).bytes, complete(1, "")) << c.name;
      ::close(fd);
      activated.signal(SIGTERM);
    }
    // Not activated: a CGI run with nothing on standard input, which ends.
    std::optional<launch::Ending> e = activated.wait_for(5s);
    EXPECT_EQ(e ? e->code() : -1, 0) << c.name;
    ::unlink(path.c_str());
  }
}

class ServedOverTcp : public Served {
 protected:
  void SetUp() override {}
};

TEST_F(ServedOverTcp, peers_outside_fcgi_web_server_addrs_are_closed_at_once) {
  struct Case {
    const char* addrs;
    bool served;
  };
  const Case cases[] = {
      {"192.0.2.7", false},
      {"192.0.2.7, 127.0.0.1", true},
      {"127.0.0.2,::1", false},
      {"", true},
  };
  for (const Case& c : cases) {
    start("127.0.0.1:" + std::to_string(free_port()), {std::string("FCGI_WEB_SERVER_ADDRS=") + c.addrs});
    std::this_thread::sleep_for(50ms);
    Reply r = exchange(request(1, {}, ""));
    EXPECT_TRUE(r.closed) << c.addrs;
    EXPECT_EQ(r.bytes, c.served ? complete(1, "") : "") << c.addrs;
    TearDown();
  }
}

// A connection from 127.0.0.2 to `port` on 127.0.0.1: a peer that
// FCGI_WEB_SERVER_ADDRS=127.0.0.1 refuses.
int knock_from_127_0_0_2(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  check(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0, "bind 127.0.0.2");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0, "connect");
  return fd;
}

// Whether the program has closed `fd` (or sent something on it) by now.
bool closed_by_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

TEST_F(ServedOverTcp, a_refused_peer_at_the_limit_costs_nobody_a_place) {
  const int port = free_port();
  start("127.0.0.1:" + std::to_string(port),
        {"FCGI_WEB_SERVER_ADDRS=127.0.0.1", "ZORVAN_MAX_CONNECTIONS=256", "ZORVAN_MIN_SEND_RATE=0"});
  wait_until_serving();
  // A table full of uploads under way, each a body begun.
  const std::string body = "path=C%3A%5CMemos&cnpj=7.8%2F9-0&memo=kept";
  const std::string begun = begin_request(1) + stream(PARAMS, 1, pairs(memo_vars("/setmemo", body.size()))) +
                            record(STDIN, 1, body.substr(0, 10));
  std::vector<int> uploads;
  for (int i = 0; i < 256; ++i) {
    uploads.push_back(connect_to(address_));
    send_all(uploads.back(), begun);
  }
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 3; ++i) {
    int knock = knock_from_127_0_0_2(port);
    EXPECT_TRUE(receive(knock, 2s).closed) << "a refused peer is closed at once";
    ::close(knock);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(std::count_if(uploads.begin(), uploads.end(), closed_by_now), 0) << "an upload gave way to a refused peer";
  // The oldest upload, the first to give way to an allowed peer, is whole.
  send_all(uploads.front(), record(STDIN, 1, body.substr(10)) + record(STDIN, 1, ""));
  EXPECT_EQ(stdout_of(parse(receive(uploads.front(), 5s).bytes), 1), answers::ok(kSaved));
  for (int fd : uploads) ::close(fd);
  TearDown();

  // A full table where nobody gives way (answers being written, the pace
  // rule off) still turns refused peers away at once; an allowed one
  // waits for a place.
  start("127.0.0.1:" + std::to_string(port),
        {"FCGI_WEB_SERVER_ADDRS=127.0.0.1", "ZORVAN_MAX_CONNECTIONS=4", "ZORVAN_MIN_SEND_RATE=0"});
  wait_until_serving();
  write_large_memo(memo_file());
  const std::string get = request(1, memo_vars("/getmemo", kLargeMemoBody.size()), kLargeMemoBody);
  std::vector<std::unique_ptr<SlowReader>> writers;
  for (int i = 0; i < 4; ++i) writers.push_back(std::make_unique<SlowReader>(address_, get, 4096, 200ms));
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 3; ++i) {
    int knock = knock_from_127_0_0_2(port);
    EXPECT_TRUE(receive(knock, 2s).closed) << "a refused peer waits behind a full table";
    ::close(knock);
  }
  int allowed = connect_to(address_);
  send_all(allowed, request(2, memo_vars("/getmemo", kShortMemoBody.size()), kShortMemoBody));
  EXPECT_EQ(receive(allowed, 500ms).bytes, "") << "served beyond the limit";
  writers.front()->leave();
  EXPECT_EQ(stdout_of(parse(receive(allowed, 5s).bytes), 2), answers::ok("short memo\r\n"));
  ::close(allowed);
  for (std::size_t i = 1; i < writers.size(); ++i) {
    EXPECT_FALSE(writers[i]->ended());
    writers[i]->leave();
  }
}

// The process raises its open-files limit to the hard limit and fits its
// connections in it: a limit set beyond it is a start-up failure, the
// default is lowered to fit, with a line on standard error.
TEST(OpenFiles, the_limit_is_raised_and_the_connections_fit_in_it) {
  const std::string dir = fs::temp_directory_path().string() + "/zorvan-files-" + std::to_string(::getpid());
  fs::create_directories(dir + "/drives/c");
  const std::string address = "unix:" + dir + "/listener";
  const std::string get_values = record(GET_VALUES, 0, pair("FCGI_MAX_CONNS", ""));
  const auto max_conns = [&] {
    int fd = connect_to(address);
    send_all(fd, get_values);
    Reply r = receive(fd, 5s, [](const std::string& b) { return !parse(b).empty(); });
    ::close(fd);
    return r.bytes;
  };
  const auto soft_and_hard = [](pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
      if (line.rfind("Max open files", 0) == 0) {
        std::istringstream fields(line.substr(14));
        std::string soft, hard;
        fields >> soft >> hard;
        return std::pair{soft, hard};
      }
    }
    return std::pair{std::string(), std::string()};
  };

  // A soft limit below the hard one, as most shells and services start
  // with: raised.
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  ASSERT_GE(ours.rlim_max, 2200u) << "this machine's hard limit is too low for the default";
  rlimit low = ours;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    int listener = listen_on(address);
    launch::Process served(on_listener(listener, {"ZORVAN_DRIVES=" + dir + "/drives"}));
    ::setrlimit(RLIMIT_NOFILE, &ours);
    ::close(listener);
    EXPECT_EQ(describe(parse(max_conns())), describe(parse(padded(GET_VALUES_RESULT, 0, pair("FCGI_MAX_CONNS", "1024")))));
    const auto [soft, hard] = soft_and_hard(served.pid());
    EXPECT_EQ(soft, hard);
    EXPECT_NE(soft, "256");
    EXPECT_EQ(served.stop(10s).code(), 0);
  }
  ::setrlimit(RLIMIT_NOFILE, &ours);

  // A hard limit of 512 holds (512 - 32) / 2 = 240 connections.
  struct Case {
    const char* setting;
    int exit_code;        // -1: serving
    const char* message;  // the start of the line on standard error
  };
  const Case cases[] = {
      {"ZORVAN_MAX_CONNECTIONS=241", 1, "ZORVAN_MAX_CONNECTIONS=241 needs 514 open files"},
      {"ZORVAN_MAX_CONNECTIONS=240", -1, ""},
      {"ZORVAN_MAX_CONNECTIONS=", -1, "ZORVAN_MAX_CONNECTIONS is 240, not 1024"},
  };
  for (const Case& c : cases) {
    int listener = listen_on(address);
    launch::Command command = on_listener(listener, {"ZORVAN_DRIVES=" + dir + "/drives", c.setting});
    command.argv.insert(command.argv.begin(), {"prlimit", "--nofile=512:512"});
    command.err = launch::to_file(dir + "/err");
    launch::Process served(command);
    ::close(listener);
    if (c.exit_code == 1) {
      std::optional<launch::Ending> e = served.wait_for(5s);
      EXPECT_EQ(e ? e->code() : -1, 1) << c.setting;
    } else {
      EXPECT_EQ(describe(parse(max_conns())), describe(parse(padded(GET_VALUES_RESULT, 0, pair("FCGI_MAX_CONNS", "240")))))
          << c.setting;
      EXPECT_EQ(served.stop(10s).code(), 0) << c.setting;
    }
    std::ifstream err_file(dir + "/err");
    std::string err((std::istreambuf_iterator<char>(err_file)), std::istreambuf_iterator<char>());
    if (*c.message == '\0') {
      EXPECT_EQ(err, "") << c.setting;
    } else {
      EXPECT_EQ(err.rfind(std::string(answers::kLogPrefix) + c.message, 0), 0u) << c.setting << ": " << visible(err);
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.setting << ": " << visible(err);
    }
  }
  fs::remove_all(dir);
}

TEST(Stopping, the_server_closing_the_listener_ends_the_program_with_0) {
  int listener = listen_on("127.0.0.1:" + std::to_string(free_port()));
  launch::Process served(on_listener(listener, {}));
  std::this_thread::sleep_for(100ms);
  ::shutdown(listener, SHUT_RDWR);  // the server's copy of the listener
  std::optional<launch::Ending> e = served.wait_for(10s);
  EXPECT_EQ(e ? e->code() : -1, 0);
  ::close(listener);
}

TEST(Mode, a_connected_socket_on_standard_input_is_a_cgi_run) {
  int pair_fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_fds), 0);
  send_all(pair_fds[0], "cnpj");
  ::shutdown(pair_fds[0], SHUT_WR);
  const launch::Result r = launch::run({.argv = {program},
                                        .env = {"SERVER_PROTOCOL=HTTP/1.1", "PATH_INFO=/getmemo", "CONTENT_LENGTH=4"},
                                        .in = launch::from_descriptor(pair_fds[1]),
                                        .out = launch::capture(),
                                        .err = launch::inherited()},
                                       10s);
  EXPECT_EQ(visible(r.out), visible(answers::ok(answers::kNoDirectory)));
  EXPECT_EQ(r.timed_out ? -1 : r.code(), 0);
  ::close(pair_fds[0]);
  ::close(pair_fds[1]);
}

// A socket on standard input comes from a server even without any CGI
// variable: a listener the server shut down before the program looked (the
// race of a server closing its listener while the program starts, made
// certain here) or a connection. Such a run serves an empty request, whatever
// its arguments: nothing on standard output, exit code 0, never the text
// for a person.
TEST(Mode, a_socket_on_standard_input_is_never_a_run_by_hand) {
  int listener = listen_on("127.0.0.1:" + std::to_string(free_port()));
  ::shutdown(listener, SHUT_RDWR);
  int pair_fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_fds), 0);
  ::shutdown(pair_fds[0], SHUT_WR);
  for (int input : {listener, pair_fds[1]}) {
    const launch::Result r = launch::run(
        {.argv = {program, "--help"}, .in = launch::from_descriptor(input), .out = launch::capture(), .err = launch::inherited()},
        10s);
    EXPECT_EQ(visible(r.out), visible("")) << (input == listener ? "shut-down listener" : "connected socket");
    EXPECT_EQ(r.timed_out ? -1 : r.code(), 0) << (input == listener ? "shut-down listener" : "connected socket");
  }
  ::close(listener);
  ::close(pair_fds[0]);
  ::close(pair_fds[1]);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: fastcgi_tests PROGRAM\n");
    return 2;
  }
  program = fs::absolute(argv[1]).string();
  ::signal(SIGPIPE, SIG_IGN);
  return RUN_ALL_TESTS();
}
