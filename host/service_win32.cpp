// The service manager's side on Windows: IIS and the Windows services do
// not take these notifications, and a process serves alone, so its figures
// need no memory shared with another.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <new>

#include "host/service.h"
#include "host/system.h"

namespace host {

ServiceManager::ServiceManager() noexcept = default;
ServiceManager::~ServiceManager() = default;
void ServiceManager::notify(std::string_view) noexcept {}

std::chrono::microseconds watchdog_interval() noexcept { return std::chrono::microseconds::zero(); }

void* shared_memory(std::size_t bytes) {
  void* memory = std::calloc(1, bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

// Whether the account may write there is the ACLs' to say, at the first
// save; the check sees that the directory is there.
std::optional<std::string> directory_unusable(const Drives& drives, std::string_view name, bool) {
  std::optional<std::string> place = detail::place_of(drives, name);
  if (!place) return std::string(name) + ": " + detail::system_text(ERROR_PATH_NOT_FOUND);
  DWORD attributes = ::GetFileAttributesA(place->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return *place + ": " + detail::system_text(detail::last_error());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return *place + ": " + detail::system_text(ERROR_DIRECTORY);
  return std::nullopt;
}

int landlock_version() noexcept { return -1; }

}  // namespace host
