// The service manager's side on POSIX: the notification protocol is one
// datagram per message on a Unix socket (Linux's abstract names included),
// and a pool's counters live in an anonymous shared mapping.

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/error.h"
#include "host/host.h"
#include "host/service.h"
#include "host/system.h"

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

void* shared_memory(std::size_t bytes) {
  void* page = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) throw base::Error("Cannot map shared memory: " + detail::system_text(errno));
  return page;
}

std::optional<std::string> directory_unusable(const Drives& drives, std::string_view name, bool write) {
  std::optional<std::string> place = detail::place_of(drives, name);
  if (!place) return std::string(name) + ": " + detail::system_text(ENOENT);
  while (place->size() > 1 && place->back() == '/') place->pop_back();
  struct stat st {};
  if (::stat(place->c_str(), &st) != 0) return *place + ": " + detail::system_text(errno);
  if (!S_ISDIR(st.st_mode)) return *place + ": " + detail::system_text(ENOTDIR);
  if (::access(place->c_str(), R_OK | X_OK | (write ? W_OK : 0)) != 0) return *place + ": " + detail::system_text(errno);
  return std::nullopt;
}

int landlock_version() noexcept {
#ifdef SYS_landlock_create_ruleset
  constexpr long kNumber = SYS_landlock_create_ruleset;
#else
  constexpr long kNumber = 444;  // the same on every architecture
#endif
  constexpr unsigned kVersionFlag = 1;  // LANDLOCK_CREATE_RULESET_VERSION
  long abi = ::syscall(kNumber, nullptr, 0, kVersionFlag);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

}  // namespace host
