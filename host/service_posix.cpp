// The service manager's side on POSIX: the notification protocol is one
// datagram per message on a Unix socket (Linux's abstract names included),
// and the watchdog's interval comes in the environment.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/host.h"
#include "host/service.h"

namespace host {

namespace {

// A datagram socket connected to the address NOTIFY_SOCKET names, or -1.
int connect_notify_socket() noexcept {
  std::string_view name = environment("NOTIFY_SOCKET");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.empty() || name.size() > sizeof(address.sun_path) - 1) return -1;
  if (name.find('\0') != std::string_view::npos) return -1;
  // "@name" is Linux's abstract namespace: a NUL first, and the length
  // given exactly, since the name is not NUL-terminated.
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A positive decimal number that fits, or 0.
std::uint64_t positive_number(std::string_view text) noexcept {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

ServiceManager::ServiceManager() noexcept : socket_(connect_notify_socket()) {}

ServiceManager::~ServiceManager() {
  if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

void ServiceManager::notify(std::string_view state) noexcept {
  if (socket_ < 0) socket_ = connect_notify_socket();
  if (socket_ < 0) return;
  // A manager that went away, or a full queue: the message is lost, as a
  // datagram may be; the next one tries again.
  const int fd = static_cast<int>(socket_);
  if (::send(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
    ::close(fd);
    socket_ = -1;
  }
}

std::chrono::microseconds watchdog_interval() noexcept {
  std::uint64_t usec = positive_number(environment("WATCHDOG_USEC"));
  if (usec == 0 || usec > std::uint64_t{1} << 62) return std::chrono::microseconds::zero();
  std::string_view pid = environment("WATCHDOG_PID");
  if (!pid.empty() && positive_number(pid) != static_cast<std::uint64_t>(::getpid())) {
    return std::chrono::microseconds::zero();
  }
  return std::chrono::microseconds(usec);
}

}  // namespace host
