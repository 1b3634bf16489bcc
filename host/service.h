// What a serving process tells the service manager that started it
// (systemd's notification socket: ready, stopping, still alive), and how
// often the manager expects to hear that it is alive. service_posix.cpp
// and service_win32.cpp implement it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

namespace host {

// The service manager that started the process, as the process tells it
// what it does: the socket NOTIFY_SOCKET names (a path, or an abstract name
// written with a leading "@"). Move-only; the destructor closes the socket.
class ServiceManager {
 public:
  // Opens the socket now, so that later notifications need no access to the
  // file system (the confinement may forbid it by then). Nothing when
  // NOTIFY_SOCKET is unset or empty, or on Windows. Never throws; a socket
  // that cannot be opened is tried again at the next notification.
  ServiceManager() noexcept;
  ServiceManager(ServiceManager&& other) noexcept : socket_(std::exchange(other.socket_, -1)) {}
  ServiceManager& operator=(ServiceManager&&) = delete;
  ~ServiceManager();

  // Sends `state` (for example "READY=1", "STOPPING=1", "WATCHDOG=1") as one
  // datagram. Nothing without a socket. Never throws: a manager that does
  // not take the message is no reason to stop serving.
  void notify(std::string_view state) noexcept;

 private:
  std::intptr_t socket_ = -1;  // a descriptor on POSIX; none on Windows
};

// How often the service manager expects "WATCHDOG=1" from this process:
// WATCHDOG_USEC, when it is a positive number of microseconds and
// WATCHDOG_PID is unset or names this process. Zero otherwise, and on
// Windows. Never throws.
std::chrono::microseconds watchdog_interval() noexcept;

}  // namespace host
