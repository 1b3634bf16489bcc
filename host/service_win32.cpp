// The service manager's side on Windows: IIS and the Windows services do
// not take these notifications, and a process serves alone, so its figures
// need no memory shared with another.

#include <cstdlib>
#include <new>

#include "host/service.h"

namespace host {

void open_service_notification() noexcept {}

void notify_service_manager(std::string_view) noexcept {}

std::chrono::microseconds watchdog_interval() noexcept { return std::chrono::microseconds::zero(); }

void* shared_memory(std::size_t bytes) {
  void* memory = std::calloc(1, bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace host
