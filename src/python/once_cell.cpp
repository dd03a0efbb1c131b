#include "python/once_cell.h"

#include <pthread.h>

namespace morvanel::python {
namespace {

constinit std::atomic<OnceCellLock*> every_cell{nullptr};

}  // namespace

// In the child only: the thread that held a cell's lock, or was filling it,
// does not exist there. A value being made by the forking thread itself
// (fork() called from within an initialiser) keeps its lock.
void renew_once_cell_locks() noexcept {
  const std::thread::id self = std::this_thread::get_id();
  for (OnceCellLock* cell = every_cell.load(std::memory_order_acquire); cell != nullptr;
       cell = cell->next_) {
    if (cell->filling_thread_.load(std::memory_order_relaxed) == self) continue;
    new (&cell->mutex_) std::mutex();
    cell->filling_thread_.store(std::thread::id(), std::memory_order_relaxed);
  }
}

OnceCellLock::OnceCellLock() noexcept {
  static const bool fork_handler_registered =
      pthread_atfork(nullptr, nullptr, &renew_once_cell_locks) == 0;
  if (!fork_handler_registered) abort_process("cannot register the fork handler of the once-cells");
  OnceCellLock* head = every_cell.load(std::memory_order_relaxed);
  do {
    next_ = head;
  } while (!every_cell.compare_exchange_weak(head, this, std::memory_order_release,
                                             std::memory_order_relaxed));
}

}  // namespace morvanel::python
