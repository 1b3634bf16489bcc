// A FastCGI peer for tests, scripts and benchmarks.
//
//   fcgi_tool run PROGRAM [ARG...]
//       Serves one CGI request through the program's FastCGI mode: starts
//       PROGRAM on a fresh listening Unix socket, sends this process's
//       environment as PARAMS and its standard input as STDIN, writes the
//       STDOUT stream to standard output and the STDERR stream to standard
//       error. Then checks that a second connection is still served, stops
//       the program with SIGTERM and exits with the program's exit code. As a
//       command prefix it runs any CGI test case through the FastCGI mode.
//       The program's own environment holds only what is not a request value
//       (ZORVAN_*, PATH, HOME, TMPDIR, sanitizer and Wine settings), so that
//       the request can reach it through PARAMS alone.
//   fcgi_tool spawn ADDRESS PROGRAM [ARG...]
//       Replaces itself with PROGRAM listening on ADDRESS ("HOST:PORT" or
//       "unix:PATH"), as a web server's spawner would start it.
//   fcgi_tool fetch ADDRESS
//       Sends one request to a program already serving on ADDRESS, its
//       PARAMS this process's environment and its STDIN this process's
//       standard input, and reads the answer's records as fast as it can,
//       writing the STDOUT stream to standard output. Exits 0 when
//       END_REQUEST arrived, 1 when the connection ended first. For the
//       benchmarks: a web server's side of a FastCGI answer.
//   fcgi_tool slow-reader ADDRESS BIG_BODY SMALL_BODY STAY BIG_OUT SMALL_OUT
//       For the benchmarks: how long a small getmemo waits while another
//       peer takes a large answer slowly. Sends a getmemo POST whose body is
//       BIG_BODY (a large memo) to the program serving on ADDRESS. Once the
//       answer has begun and the program has had half a second to fill the
//       socket's buffers, a second connection sends a getmemo POST with
//       SMALL_BODY, and the time until its END_REQUEST is taken. Meanwhile
//       the first connection is read 16 KiB every 0.1 s (160 KiB/s), as a
//       client on a slow line reads through a server that does not buffer
//       answers. The slow reader leaves (closes its connection) STAY seconds
//       after it began, or as soon as the second answer is complete; the
//       second answer is waited for up to STAY + 30 seconds in all. The
//       STDOUT streams received go to BIG_OUT and SMALL_OUT. Prints one line:
//       the second answer's latency in milliseconds (or "none"), whether the
//       slow reader had left by then ("left" or "reading"), and the bytes of
//       the large answer received. Exits 0 when the second answer was
//       complete, 1 otherwise, 2 on a usage or connection error.
//   fcgi_tool free-port
//       Prints a TCP port on 127.0.0.1 that is free at the moment.

#include <poll.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "tests/support/launch.h"
#include "tests/support/sockets.h"

extern char** environ;

namespace {

using namespace fcgi_test;

bool kept_for_program(std::string_view entry) {
  for (std::string_view prefix : {"ZORVAN_", "PATH=", "HOME=", "TMPDIR=", "ASAN_", "UBSAN_", "LSAN_", "WINE", "LD_"}) {
    if (entry.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// This process's environment as request values.
Vars environment_as_params() {
  Vars params;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    if (eq != std::string_view::npos) params.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return params;
}

std::string read_all_input() {
  std::string body;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return body;
    body.append(buffer, static_cast<std::size_t>(n));
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

int run(char** argv) {
  std::string body = read_all_input();  // a closed standard input reads as empty, as in a CGI run
  std::string dir = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/fcgi_tool.XXXXXX");
  check(::mkdtemp(dir.data()) != nullptr, "mkdtemp");
  std::string address = "unix:" + dir + "/listener";
  int listener = listen_on(address);

  launch::Command command;
  for (char** a = argv; *a != nullptr; ++a) command.argv.emplace_back(*a);
  for (char** e = environ; *e != nullptr; ++e) {
    if (kept_for_program(*e)) command.env.emplace_back(*e);
  }
  command.in = launch::from_descriptor(listener);
  command.out = launch::inherited();
  command.err = launch::inherited();
  // In this process's group: a runner that kills it kills the program too.
  command.own_group = false;
  launch::Process program(command);
  ::close(listener);

  auto cleanup = [&] {
    ::unlink((dir + "/listener").c_str());
    ::rmdir(dir.c_str());
  };
  // Stops the program; its exit code, or 70 when it had to be killed.
  auto stop = [&](std::chrono::seconds limit) {
    launch::Ending e = program.stop(limit);
    if (e.timed_out) std::fprintf(stderr, "fcgi_tool: the program did not stop; killed it\n");
    cleanup();
    return e.timed_out ? 70 : e.code();
  };
  auto fail = [&](const char* why) {
    std::fprintf(stderr, "fcgi_tool: %s\n", why);
    int code = stop(std::chrono::seconds(10));
    return code != 0 ? code : 70;
  };

  // A program that cannot start exits on its own, closing the listener
  // with it (perhaps before this connects): its exit code is passed on.
  auto exited = [&]() -> std::optional<int> {
    std::optional<launch::Ending> e = program.wait_for(std::chrono::seconds(10));
    if (!e) return std::nullopt;
    cleanup();
    return e->code();
  };
  int fd = try_connect(address);
  if (fd < 0) {
    if (std::optional<int> code = exited()) return *code;
    return fail("connect: nobody listens, and the program did not end");
  }
  send_all(fd, request(1, environment_as_params(), body));
  Reply reply = receive(fd, std::chrono::seconds(120));
  ::close(fd);
  std::string_view rest;
  std::vector<Record> records = parse(reply.bytes, &rest);
  bool ended = false;
  for (const Record& r : records) {
    if (r.id != 1) return fail("a record for another request");
    if (r.type == STDOUT) write_all(1, r.content);
    if (r.type == STDERR) write_all(2, r.content);
    if (r.type == END_REQUEST) {
      if (r.content != end_body(0, REQUEST_COMPLETE)) return fail("END_REQUEST is not REQUEST_COMPLETE with status 0");
      ended = true;
    }
  }
  if (!ended) {
    if (std::optional<int> code = exited()) return *code;
    return fail(reply.closed ? "connection closed without END_REQUEST" : "no answer in time");
  }
  if (!rest.empty() || !reply.closed) return fail("bytes after END_REQUEST, or the connection left open");

  // The process serves the next connection, and nothing of the request
  // before reaches it: empty PARAMS choose no action and write nothing.
  fd = connect_to(address);
  send_all(fd, request(2, {}, ""));
  reply = receive(fd, std::chrono::seconds(30));
  ::close(fd);
  if (reply.bytes != record(STDOUT, 2, "") + record(END_REQUEST, 2, end_body(0, REQUEST_COMPLETE))) {
    return fail("the next connection was not served as expected");
  }
  return stop(std::chrono::seconds(30));
}

// Reads from `fd` once, at most `limit` bytes, into `reader`; the STDOUT
// content to `out`. Returns false when the connection has ended.
struct Answer {
  int fd = -1;
  std::FILE* out = nullptr;
  Reader reader;
  bool ended = false;  // END_REQUEST arrived
  bool closed = false;
  long long stdout_bytes = 0;

  bool read_some(std::size_t limit) {
    static char buffer[1 << 20];
    ssize_t n;
    do n = ::read(fd, buffer, std::min(limit, sizeof buffer));
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      closed = true;
      return false;
    }
    reader.take(
        std::string_view(buffer, static_cast<std::size_t>(n)),
        [&](const Header& h, std::string_view piece) {
          if (h.type != STDOUT || ended) return;
          stdout_bytes += static_cast<long long>(piece.size());
          if (out != nullptr) {
            if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) throw std::runtime_error("fwrite failed");
          } else {
            write_all(1, piece);
          }
        },
        [&](const Header& h) { ended = ended || h.type == END_REQUEST; });
    return true;
  }
};

int fetch(const std::string& address) {
  // A reader of standard output that leaves early (grep -q) ends the
  // writing, not the reading of the answer.
  ::signal(SIGPIPE, SIG_IGN);
  Answer answer;
  answer.fd = connect_to(address);
  send_all(answer.fd, request(1, environment_as_params(), read_all_input()));
  while (!answer.ended && answer.read_some(1 << 20)) {
  }
  ::close(answer.fd);
  return answer.ended ? 0 : 1;
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A getmemo POST with `body` on a new connection, no kept connection.
int send_getmemo(const std::string& address, const std::string& body) {
  const Vars vars = {{"GATEWAY_INTERFACE", "CGI/1.1"},
                     {"SERVER_PROTOCOL", "HTTP/1.1"},
                     {"REQUEST_METHOD", "POST"},
                     {"SCRIPT_NAME", "/cgi-bin/ZorvanWebServerMemo"},
                     {"PATH_INFO", "/getmemo"},
                     {"REQUEST_URI", "/cgi-bin/ZorvanWebServerMemo/getmemo"},
                     {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                     {"CONTENT_LENGTH", std::to_string(body.size())},
                     {"SERVER_NAME", "127.0.0.1"},
                     {"REMOTE_ADDR", "127.0.0.1"}};
  int fd = connect_to(address);
  send_all(fd, request(1, vars, body));
  return fd;
}

int slow_reader(char** argv) {
  constexpr std::size_t kSlowPiece = 16 * 1024;
  constexpr double kSlowPeriod = 100;  // ms
  const std::string address = argv[0];
  const double stay_ms = std::atof(argv[3]) * 1e3;
  if (!(stay_ms > 0)) {
    std::fprintf(stderr, "fcgi_tool: STAY must be a number of seconds above 0\n");
    return 2;
  }
  Answer slow, quick;
  slow.out = std::fopen(argv[4], "wb");
  quick.out = std::fopen(argv[5], "wb");
  if (slow.out == nullptr || quick.out == nullptr) {
    std::perror("fcgi_tool: open");
    return 2;
  }

  const double start = now_ms();
  slow.fd = send_getmemo(address, argv[1]);
  // The answer has begun: its first piece is here.
  pollfd first{slow.fd, POLLIN, 0};
  if (::poll(&first, 1, 10000) != 1) {
    std::fprintf(stderr, "fcgi_tool: no answer to the large getmemo within 10 s\n");
    return 2;
  }
  slow.read_some(kSlowPiece);
  double next_slow_read = now_ms() + kSlowPeriod;
  // Half a second, read slowly, for the program to fill the socket's buffers.
  for (double began = now_ms(); next_slow_read < began + 500; next_slow_read += kSlowPeriod) {
    ::usleep(static_cast<useconds_t>(kSlowPeriod * 1000));
    if (!slow.closed) slow.read_some(kSlowPiece);
  }

  const double sent = now_ms();
  quick.fd = send_getmemo(address, argv[2]);
  double latency = -1;
  const double give_up = start + stay_ms + 30000;
  bool slow_open = true, left_first = false;
  while (latency < 0 && !quick.closed) {
    const double t = now_ms();
    if (slow_open && (t >= start + stay_ms || slow.closed)) {
      ::close(slow.fd);
      slow_open = false;
      left_first = true;
    }
    if (t >= give_up) break;
    double wake = give_up;
    if (slow_open) wake = std::min(next_slow_read, start + stay_ms);
    const int timeout = wake > t ? static_cast<int>(wake - t) + 1 : 0;
    pollfd p{quick.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout);
    if (ready < 0 && errno != EINTR) check(false, "poll");
    if (ready > 0) {
      quick.read_some(64 * 1024);
      if (quick.ended) latency = now_ms() - sent;
    }
    if (slow_open && now_ms() >= next_slow_read) {
      slow.read_some(kSlowPiece);
      next_slow_read += kSlowPeriod;
    }
  }
  if (slow_open) ::close(slow.fd);
  ::close(quick.fd);
  std::fclose(slow.out);
  std::fclose(quick.out);
  if (latency < 0) {
    std::printf("none %s %lld\n", left_first ? "left" : "reading", slow.stdout_bytes);
    return 1;
  }
  std::printf("%.1f %s %lld\n", latency, left_first ? "left" : "reading", slow.stdout_bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard streams that were handed over closed stay taken, so that no
  // socket opened here becomes one of them.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
  std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "run" && argc > 2) return run(argv + 2);
    if (command == "spawn" && argc > 3) {
      int listener = listen_on(argv[2]);
      if (listener != 0) {
        ::dup2(listener, 0);
        ::close(listener);
      }
      ::execv(argv[3], argv + 3);
      std::perror("fcgi_tool: exec");
      return 127;
    }
    if (command == "fetch" && argc == 3) return fetch(argv[2]);
    if (command == "slow-reader" && argc == 8) return slow_reader(argv + 2);
    if (command == "free-port") {
      std::printf("%d\n", free_port());
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fcgi_tool: %s\n", e.what());
    return command == "slow-reader" ? 2 : 70;
  }
  std::fprintf(stderr,
               "usage: fcgi_tool run PROGRAM [ARG...] | spawn ADDRESS PROGRAM [ARG...] | fetch ADDRESS\n"
               "     | slow-reader ADDRESS BIG_BODY SMALL_BODY STAY BIG_OUT SMALL_OUT | free-port\n");
  return 2;
}
