// PLACEHOLDER: pools that run everything on the caller.
#include "pool/worker_pool.h"

namespace morvanel::pool {

class WorkerPool {
 public:
  std::size_t workers = 1;
};

namespace detail {
// Hands out this thread's own slot by reference, so assigning through it installs a pool for the
// calling thread only; every thread's slot starts null.
WorkerPool*& installed_pool() noexcept {
  thread_local WorkerPool* pool = nullptr;
  return pool;
}
}  // namespace detail

WorkerPool& global_worker_pool() {
  if (WorkerPool* installed = detail::installed_pool()) return *installed;
  // Built on the first call that finds no installed pool (static-local initialization is
  // thread-safe) and never deleted.
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

std::size_t worker_count(const WorkerPool& pool) noexcept { return pool.workers; }

void WorkerPoolDeleter::operator()(WorkerPool* pool) const noexcept { delete pool; }

OwnedWorkerPool make_worker_pool(std::size_t workers) {
  auto* pool = new WorkerPool();
  pool->workers = workers;
  return OwnedWorkerPool(pool);
}

}  // namespace morvanel::pool
