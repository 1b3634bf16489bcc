// The service manager's side on Windows: IIS and the Windows services do
// not take these notifications, nor keep a watchdog.

#include "host/service.h"

namespace host {

ServiceManager::ServiceManager() noexcept = default;
ServiceManager::~ServiceManager() = default;
void ServiceManager::notify(std::string_view) noexcept {}

std::chrono::microseconds watchdog_interval() noexcept { return std::chrono::microseconds::zero(); }

}  // namespace host
