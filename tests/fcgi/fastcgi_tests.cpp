// The program in its FastCGI mode, started on a listener as a web server
// starts it: hostile records, each followed by a check that the next
// connection is served; peers that go away mid-request; stopping; the TCP
// peer list; and the mode chosen by what standard input is.
// Usage: fastcgi_tests PROGRAM

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/fcgi/peer.h"

namespace {

using namespace fcgi_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string program;

const std::string kSaved = "Informa\xe7\xf5" "es salvas com sucesso";

std::string headers(std::size_t length) {
  return "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(length) +
         "\r\nContent-Security-Policy: default-src 'none'\r\nContent:\r\n\r\n";
}

Vars memo_vars(const char* action, std::size_t length) {
  return {{"SERVER_PROTOCOL", "HTTP/1.1"}, {"REQUEST_METHOD", "POST"}, {"PATH_INFO", action},
          {"CONTENT_LENGTH", std::to_string(length)}};
}

std::string complete(unsigned id, std::string_view out) {
  std::string s;
  if (!out.empty()) s += padded(STDOUT, id, out);
  return s + record(STDOUT, id, "") + record(END_REQUEST, id, end_body(0, REQUEST_COMPLETE));
}

int exit_status(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(10ms);
  }
  return -1;  // still running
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
    pid_ = spawn_on(listener, {program}, env);
    ::close(listener);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int code = exit_status(pid_, 10s);
      if (code == -1) ::kill(pid_, SIGKILL), ::waitpid(pid_, nullptr, 0);
      EXPECT_EQ(code, 0) << "exit code after SIGTERM";
    }
    fs::remove_all(dir_);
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

  // A memo round trip on two new connections, each answered in full.
  void expect_serving(const std::string& after) {
    std::string set_body = "path=C%3A%5CMemos&cnpj=7.8%2F9-0&memo=" + after;
    Reply r = exchange(request(1, memo_vars("/setmemo", set_body.size()), set_body));
    EXPECT_TRUE(r.closed) << after;
    EXPECT_EQ(describe(parse(r.bytes)), describe(parse(complete(1, headers(kSaved.size()) + kSaved)))) << "after: " << after;
    std::string get_body = "path=C:\\Memos&cnpj=7890";
    r = exchange(request(2, memo_vars("/getmemo", get_body.size()), get_body));
    std::string memo = after + "\r\n";
    EXPECT_EQ(describe(parse(r.bytes)), describe(parse(complete(2, headers(memo.size()) + memo)))) << "after: " << after;
  }

  std::string dir_ = [] {
    std::string d = fs::temp_directory_path().string() + "/fastcgi_tests.XXXXXX";
    if (::mkdtemp(d.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return d;
  }();
  std::string address_;
  pid_t pid_ = -1;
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
  EXPECT_EQ(exchange(request(1, vars, body)).bytes, complete(1, headers(kSaved.size()) + kSaved));
  EXPECT_TRUE(fs::exists(memo_file()));
}

TEST_F(Served, memo_dirs_come_from_the_process_never_from_params) {
  auto save_in = [&](const std::string& path, const std::string& params_list) {
    fs::create_directories(dir_ + "/drives/c/Other");
    std::string body = "path=" + path + "&cnpj=7890&memo=x";
    Vars vars = memo_vars("/setmemo", body.size());
    vars.insert(vars.begin(), {"ZORVAN_MEMO_DIRS", params_list});
    return exchange(request(1, vars, body)).bytes;
  };
  const std::string saved = complete(1, headers(kSaved.size()) + kSaved);
  const std::string refused = "Cannot create file \"C:\\Other\\7890.rtf\". " + std::string(std::strerror(EACCES));
  // Unset in the process: a list sent as a request value holds nothing back.
  EXPECT_EQ(save_in("C:\\Other", "C:\\Memos"), saved);
  // Set in the process: request values neither widen nor empty it, and the
  // process, confined once, goes on serving.
  TearDown();
  start(address_, {"ZORVAN_MEMO_DIRS=C:\\Memos"});
  EXPECT_EQ(save_in("C:\\Other", "C:\\Other"), complete(1, headers(refused.size()) + refused));
  EXPECT_EQ(save_in("C:\\Other", ""), complete(1, headers(refused.size()) + refused));
  EXPECT_EQ(save_in("C:\\Memos", "C:\\Other"), saved);
  EXPECT_FALSE(fs::exists(dir_ + "/drives/c/Other/7890.rtf"));
  EXPECT_TRUE(fs::exists(memo_file()));
}

TEST_F(Served, sigterm_finishes_the_request_in_hand_then_exits_0) {
  std::string body = "path=C%3A%5CMemos&cnpj=7890&memo=last";
  int fd = connect_to(address_);
  send_all(fd, begin_request(1) + stream(PARAMS, 1, pairs(memo_vars("/setmemo", body.size()))) + record(STDIN, 1, body));
  std::this_thread::sleep_for(200ms);
  ::kill(pid_, SIGTERM);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(exit_status(pid_, 0ms), -1) << "stopped with a request in hand";
  send_all(fd, record(STDIN, 1, ""));
  Reply r = receive(fd, 10s);
  ::close(fd);
  EXPECT_EQ(r.bytes, complete(1, headers(kSaved.size()) + kSaved));
  EXPECT_EQ(exit_status(pid_, 10s), 0);
  pid_ = -1;
  std::ifstream in(memo_file(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "last\r\n");
}

TEST_F(Served, sigterm_between_requests_on_a_kept_connection_exits_0) {
  int fd = connect_to(address_);
  send_all(fd, request(1, {}, "", KEEP_CONN));
  Reply r = receive(fd, 10s, [](const std::string& b) { return has_end(b, 1); });
  EXPECT_EQ(r.bytes, complete(1, ""));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(exit_status(pid_, 10s), 0);
  pid_ = -1;
  EXPECT_TRUE(receive(fd, 5s).closed);
  ::close(fd);
}

TEST_F(Served, one_connection_at_a_time_and_each_in_turn) {
  int first = connect_to(address_);
  send_all(first, begin_request(1) + stream(PARAMS, 1, ""));
  int second = connect_to(address_);
  send_all(second, request(1, {}, ""));
  EXPECT_EQ(receive(second, 300ms).bytes, "") << "served while another connection was in hand";
  send_all(first, stream(STDIN, 1, ""));
  EXPECT_EQ(receive(first, 10s).bytes, complete(1, ""));
  EXPECT_EQ(receive(second, 10s).bytes, complete(1, ""));
  ::close(first);
  ::close(second);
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
    pid_ = -1;
  }
}

TEST(Stopping, the_server_closing_the_listener_ends_the_program_with_0) {
  int listener = listen_on("127.0.0.1:" + std::to_string(free_port()));
  pid_t pid = spawn_on(listener, {program}, {});
  std::this_thread::sleep_for(100ms);
  ::shutdown(listener, SHUT_RDWR);  // the server's copy of the listener
  EXPECT_EQ(exit_status(pid, 10s), 0);
  ::close(listener);
}

TEST(Mode, a_connected_socket_on_standard_input_is_a_cgi_run) {
  int pair_fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_fds), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pair_fds[1], 0);
    ::dup2(out[1], 1);
    const char* argv[] = {program.c_str(), nullptr};
    const char* env[] = {"SERVER_PROTOCOL=HTTP/1.1", "PATH_INFO=/getmemo", "CONTENT_LENGTH=4", nullptr};
    ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(env));
    ::_exit(127);
  }
  ::close(pair_fds[1]);
  ::close(out[1]);
  send_all(pair_fds[0], "cnpj");
  ::shutdown(pair_fds[0], SHUT_WR);
  Reply r = receive(out[0], 10s);
  std::string message = "Diret\xf3rio de memos n\xe3o informado";
  EXPECT_EQ(visible(r.bytes), visible(headers(message.size()) + message));
  EXPECT_EQ(exit_status(pid, 10s), 0);
  ::close(pair_fds[0]);
  ::close(out[0]);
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
