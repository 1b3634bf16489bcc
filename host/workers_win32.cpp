// The worker pool on Windows: there is none. IIS keeps the processes itself
// (maxInstances), and a process serves alone, so its figures need no
// memory shared with another.

#include <cstdlib>
#include <functional>
#include <new>
#include <utility>

#include "host/serving.h"

namespace host {

// IIS keeps the processes itself (maxInstances).
struct WorkerPool::State {};
WorkerPool::WorkerPool(unsigned, std::function<int()>, PoolWatch*) {
  throw base::Error("ZORVAN_WORKERS is not available on Windows: IIS starts the processes (maxInstances)");
}
WorkerPool::~WorkerPool() = default;
void WorkerPool::start_due(Clock::time_point) {}
void WorkerPool::check(Clock::time_point) {}
void WorkerPool::reap(Clock::time_point) {}
bool WorkerPool::forward_stop() { return true; }
void WorkerPool::wait() noexcept {}
unsigned WorkerPool::running() const noexcept { return 0; }

int run_workers(unsigned count, std::function<int()> serve, PoolWatch* watch) {
  WorkerPool pool(count, std::move(serve), watch);
  return 0;
}

void* shared_memory(std::size_t bytes) {
  void* memory = std::calloc(1, bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace host
