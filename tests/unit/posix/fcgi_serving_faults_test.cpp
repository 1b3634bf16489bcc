// The serving loop against failing system calls: each of accept4, recv,
// send, sendfile, ppoll, fork and waitpid fails on demand in a process
// serving on a listener, and the loop survives it: the connection it hit is
// dropped (or served after all), the process serves the next one, and a
// worker that ended is replaced.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cgi/web_module.h"
#include "fcgi/server.h"
#include "host/serving_faults.h"
#include "tests/support/sockets.h"

namespace {

using namespace fcgi_test;
using namespace std::chrono_literals;
using host::faults::Call;
namespace fs = std::filesystem;

std::string big_file;  // a file larger than one record, sent as it is

class BigFile final : public cgi::Content {
 public:
  BigFile() : file_(host::InputFile::open(host::Drives(), big_file, host::Links::followed)) {}
  std::uint64_t size() const override { return file_.size(); }
  cgi::Piece next() override {
    if (given_) return {};
    given_ = true;
    return {{}, &file_, 0, file_.size()};
  }

 private:
  host::InputFile file_;
  bool given_ = false;
};

constexpr cgi::ActionItem kActions[] = {
    {"echo", "/echo", [](cgi::WebModule&, cgi::Request&, cgi::Response& rs) { rs.set_content("echo"); }},
    {"file", "/file", [](cgi::WebModule&, cgi::Request&, cgi::Response& rs) { rs.set_content(std::make_unique<BigFile>()); }},
};

std::unique_ptr<cgi::WebModule> make_module() { return std::make_unique<cgi::WebModule>(kActions); }

std::vector<pid_t> children_of(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

class ServingFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    big_file = dir_ + "/big";
    std::ofstream(big_file) << std::string(300'000, 'b');
  }
  void TearDown() override {
    stop();
    fs::remove_all(dir_);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the process did not end well on SIGTERM";
    pid_ = -1;
  }

  // Serves on a listener in a process of its own, `call`'s n-th use from
  // start failing with `error` (`times` in a row).
  void serve(Call call, int n, int error, int times = 1, unsigned workers = 0) {
    address_ = "unix:" + dir_ + "/listener";
    int listener = listen_on(address_);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(listener, 0);
      ::close(listener);
      fcgi::Settings settings;
      settings.workers = workers;
      host::faults::fail_call(call, n, error, times);
      ::_exit(fcgi::run(settings, &make_module));
    }
    ::close(listener);
  }

  // One request on a new connection: the bytes that came before the close.
  std::string ask(const char* path) {
    int fd = connect_to(address_);
    send_all(fd, request(1, {{"PATH_INFO", path}, {"SERVER_PROTOCOL", "HTTP/1.1"}}, ""));
    Reply r = receive(fd, 5s);
    ::close(fd);
    EXPECT_TRUE(r.closed) << path << ": the program neither answered nor closed";
    return r.bytes;
  }
  static bool whole(const std::string& bytes) { return has_end(bytes, 1); }

  std::string dir_ = [] {
    std::string d = fs::temp_directory_path().string() + "/serving_faults.XXXXXX";
    if (::mkdtemp(d.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return d;
  }();
  std::string address_;
  pid_t pid_ = -1;
};

TEST_F(ServingFaults, each_failing_call_costs_at_most_its_connection) {
  struct Case {
    const char* name;
    Call call;
    int error;
    const char* path;
    bool first_answered;  // whether the connection the fault hit is answered all the same
  };
  const Case cases[] = {
      {"accept4: the peer gave up", Call::accept, ECONNABORTED, "/echo", true},
      {"accept4: out of descriptors", Call::accept, EMFILE, "/echo", true},
      {"recv: the peer reset", Call::recv, ECONNRESET, "/echo", false},
      {"send: the peer is gone", Call::send, EPIPE, "/echo", false},
      {"sendfile: the disk failed", Call::sendfile, EIO, "/file", false},
      {"sendfile: the peer is gone", Call::sendfile, EPIPE, "/file", false},
      {"ppoll: no memory", Call::poll, ENOMEM, "/echo", true},
  };
  for (const Case& c : cases) {
    serve(c.call, 1, c.error);
    EXPECT_EQ(whole(ask(c.path)), c.first_answered) << c.name;
    std::string next = ask(c.path);
    EXPECT_TRUE(whole(next)) << c.name << ": the next connection was not served";
    if (std::string(c.path) == "/file") {
      EXPECT_GT(next.size(), 300'000u) << c.name;
    }
    stop();
  }
}

TEST_F(ServingFaults, a_worker_that_cannot_be_started_or_collected_is_started_again) {
  // The second of two workers fails to start; it is started after a pause.
  serve(Call::fork, 2, EAGAIN, 1, 2);
  EXPECT_TRUE(whole(ask("/echo")));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(children_of(pid_).size(), 2u) << "the worker that failed to start was not started again";
  stop();

  // A worker dies while collecting it fails twice: it is replaced all the
  // same.
  serve(Call::waitpid, 2, EINTR, 2, 1);
  EXPECT_TRUE(whole(ask("/echo")));
  std::vector<pid_t> before = children_of(pid_);
  ASSERT_EQ(before.size(), 1u);
  ::kill(before[0], SIGKILL);
  std::vector<pid_t> after;
  for (int i = 0; i < 50 && (after.empty() || after == before); ++i) {
    std::this_thread::sleep_for(100ms);
    after = children_of(pid_);
  }
  EXPECT_EQ(after.size(), 1u);
  EXPECT_NE(after, before) << "the worker that died was not replaced";
  EXPECT_TRUE(whole(ask("/echo")));
}

}  // namespace
