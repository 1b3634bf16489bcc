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
//   fcgi_tool free-port
//       Prints a TCP port on 127.0.0.1 that is free at the moment.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tests/fcgi/peer.h"

extern char** environ;

namespace {

using namespace fcgi_test;

bool kept_for_program(std::string_view entry) {
  for (std::string_view prefix : {"ZORVAN_", "PATH=", "HOME=", "TMPDIR=", "ASAN_", "UBSAN_", "LSAN_", "WINE", "LD_"}) {
    if (entry.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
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

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 70;
}

// Waits up to `seconds` for the program to end; kills it after that.
int wait_for(pid_t pid, int seconds) {
  int status = 0;
  for (int i = 0; i < seconds * 100; ++i) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return exit_code_of(status);
    ::usleep(10000);
  }
  std::fprintf(stderr, "fcgi_tool: the program did not stop; killing it\n");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return 70;
}

int run(char** argv) {
  std::string body = read_all_input();  // a closed standard input reads as empty, as in a CGI run
  std::string dir = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/fcgi_tool.XXXXXX");
  check(::mkdtemp(dir.data()) != nullptr, "mkdtemp");
  std::string address = "unix:" + dir + "/listener";
  int listener = listen_on(address);

  std::vector<std::string> args, program_env;
  for (char** a = argv; *a != nullptr; ++a) args.emplace_back(*a);
  Vars params;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (kept_for_program(entry)) program_env.emplace_back(entry);
    std::size_t eq = entry.find('=');
    if (eq != std::string_view::npos) params.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  pid_t pid = spawn_on(listener, args, program_env);
  ::close(listener);

  auto cleanup = [&] {
    ::unlink((dir + "/listener").c_str());
    ::rmdir(dir.c_str());
  };
  auto fail = [&](const char* why) {
    std::fprintf(stderr, "fcgi_tool: %s\n", why);
    ::kill(pid, SIGTERM);
    int code = wait_for(pid, 10);
    cleanup();
    return code != 0 ? code : 70;
  };

  int fd = connect_to(address);
  send_all(fd, request(1, params, body));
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
    // A program that could not start exits on its own: pass its code on.
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      cleanup();
      return exit_code_of(status);
    }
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
  ::kill(pid, SIGTERM);
  int code = wait_for(pid, 30);
  cleanup();
  return code;
}

int fetch(const std::string& address) {
  // A reader of standard output that leaves early (grep -q) ends the
  // writing, not the reading of the answer.
  ::signal(SIGPIPE, SIG_IGN);
  Vars params;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    if (eq != std::string_view::npos) params.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  int fd = connect_to(address);
  send_all(fd, request(1, params, read_all_input()));
  // Records are taken apart in place as they arrive: a header (gathered
  // when a read cuts it), then its content, passed on when it is STDOUT,
  // and its padding, skipped.
  std::vector<char> buffer(1 << 20);
  char header[8];
  std::size_t have_header = 0;
  std::size_t content_left = 0, padding_left = 0;
  bool to_stdout = false, end = false;
  while (!end) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* p = buffer.data();
    const char* const stop = p + n;
    while (p != stop && !end) {
      if (content_left > 0) {
        std::size_t take = std::min<std::size_t>(content_left, static_cast<std::size_t>(stop - p));
        if (to_stdout) write_all(1, {p, take});
        p += take;
        content_left -= take;
      } else if (padding_left > 0) {
        std::size_t take = std::min<std::size_t>(padding_left, static_cast<std::size_t>(stop - p));
        p += take;
        padding_left -= take;
      } else {
        header[have_header++] = *p++;
        if (have_header < 8) continue;
        have_header = 0;
        unsigned type = static_cast<unsigned char>(header[1]);
        content_left = (static_cast<std::size_t>(static_cast<unsigned char>(header[4])) << 8) |
                       static_cast<unsigned char>(header[5]);
        padding_left = static_cast<unsigned char>(header[6]);
        to_stdout = type == STDOUT;
        end = type == END_REQUEST;
      }
    }
  }
  ::close(fd);
  return end ? 0 : 1;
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
  try {
    std::string command = argc > 1 ? argv[1] : "";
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
    if (command == "free-port") {
      std::printf("%d\n", free_port());
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fcgi_tool: %s\n", e.what());
    return 70;
  }
  std::fprintf(stderr, "usage: fcgi_tool run PROGRAM [ARG...] | spawn ADDRESS PROGRAM [ARG...] | fetch ADDRESS | free-port\n");
  return 2;
}
