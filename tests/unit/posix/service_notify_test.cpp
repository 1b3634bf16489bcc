// Notifications to the service manager: datagrams on the socket that
// NOTIFY_SOCKET names (a path, or an abstract name), received in the order
// sent; and the watchdog interval, which is this process's only when
// WATCHDOG_PID names it.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/service.h"

namespace {

// A datagram socket bound to `name` ("@..." abstract), as the manager
// listens; it gives back what has arrived.
class Manager {
 public:
  explicit Manager(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name.copy(address.sun_path, name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  ~Manager() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::vector<std::string> received() {
    std::vector<std::string> all;
    char buffer[512];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) return all;
      all.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class ServiceNotify : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }
};

TEST_F(ServiceNotify, messages_arrive_in_order_on_a_path_and_on_an_abstract_name) {
  const std::string path = (std::filesystem::temp_directory_path() / ("notify-" + std::to_string(::getpid()))).string();
  ::unlink(path.c_str());
  const std::string abstract = "@zorvan-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    Manager manager(name);
    ASSERT_TRUE(manager.bound());
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    host::ServiceManager service_manager;
    for (const char* state : {"READY=1", "WATCHDOG=1", "WATCHDOG=1", "STOPPING=1"}) service_manager.notify(state);
    EXPECT_EQ(manager.received(), (std::vector<std::string>{"READY=1", "WATCHDOG=1", "WATCHDOG=1", "STOPPING=1"}));
  }
  ::unlink(path.c_str());
}

TEST_F(ServiceNotify, nothing_is_sent_without_a_reachable_socket) {
  const std::string abstract = "@zorvan-notify-quiet-" + std::to_string(::getpid());
  Manager manager(abstract);
  ASSERT_TRUE(manager.bound());
  for (const char* setting : {"", "@zorvan-notify-nobody-listens", "/nonexistent/notify"}) {
    ::setenv("NOTIFY_SOCKET", setting, 1);
    host::ServiceManager service_manager;
    service_manager.notify("READY=1");  // neither fails nor blocks
  }
  ::unsetenv("NOTIFY_SOCKET");
  host::ServiceManager service_manager;
  service_manager.notify("READY=1");
  EXPECT_TRUE(manager.received().empty());
}

// A socket that could not be opened at first is opened at a later
// notification, once the manager listens.
TEST_F(ServiceNotify, a_socket_not_there_at_first_is_tried_again) {
  const std::string abstract = "@zorvan-notify-late-" + std::to_string(::getpid());
  ::setenv("NOTIFY_SOCKET", abstract.c_str(), 1);
  host::ServiceManager service_manager;
  service_manager.notify("READY=1");  // nobody listens yet: lost
  Manager manager(abstract);
  ASSERT_TRUE(manager.bound());
  service_manager.notify("WATCHDOG=1");
  EXPECT_EQ(manager.received(), (std::vector<std::string>{"WATCHDOG=1"}));
}

TEST_F(ServiceNotify, the_watchdog_interval_is_this_processs_only_when_watchdog_pid_names_it) {
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    const char* usec;  // nullptr: unset
    std::string pid;   // empty: unset
    long long want;
  };
  const Case cases[] = {
      {"30000000", "", 30'000'000},   {"30000000", self, 30'000'000}, {"30000000", other, 0},
      {nullptr, self, 0},             {"0", "", 0},                   {"-5", "", 0},
      {"30s", "", 0},                 {"", "", 0},                    {"30000000", "x", 0},
      {"99999999999999999999", "", 0},
  };
  for (const Case& c : cases) {
    if (c.usec == nullptr) ::unsetenv("WATCHDOG_USEC"); else ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (c.pid.empty()) ::unsetenv("WATCHDOG_PID"); else ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    EXPECT_EQ(host::watchdog_interval().count(), c.want)
        << "WATCHDOG_USEC=" << (c.usec ? c.usec : "(unset)") << " WATCHDOG_PID=" << c.pid;
  }
}

}  // namespace
