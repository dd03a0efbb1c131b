// PLACEHOLDER: a pool of one worker that runs everything on the caller.
#include "pool/worker_pool.h"

namespace morvanel::pool {

class WorkerPool {
 public:
  std::size_t workers = 1;
};

WorkerPool& global_worker_pool() {
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

std::size_t worker_count(const WorkerPool& pool) noexcept { return pool.workers; }

}  // namespace morvanel::pool
