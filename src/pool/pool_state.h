// The pool's records, shared by its scheduling (scheduling.cpp) and the
// lifecycle of its threads (worker_lifecycle.cpp); private to src/pool.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pool/job_queue.h"
#include "pool/worker_pool.h"
#include "runtime/fatal_error.h"

namespace morvanel::pool {
namespace detail {

constexpr std::size_t kNotIdle = static_cast<std::size_t>(-1);

/// Where a thread from outside the pool blocks until its job is done.
struct OutsideWaiter {
  std::mutex mutex;
  std::condition_variable done_signal;
  std::atomic<bool> done{false};
};

// Cache-line aligned so that one worker's queue traffic does not slow the
// neighbouring worker's.
struct alignas(64) Worker {
  WorkerPool* pool = nullptr;
  pthread_t thread{};
  JobQueue queue;
  // Touched only by this worker.
  std::uint64_t random_state = 0;  // victim choice
  std::uint32_t depth = 0;         // of the job it is running
  // Guarded by the pool's sleep_mutex.
  std::condition_variable wake;
  bool woken = false;
  bool woken_to_search = false;      // counted in `searching` by its waker
  std::size_t idle_slot = kNotIdle;  // index in the pool's idle list while asleep
  bool join_done = false;            // set by the thread that finished its awaited half
};

}  // namespace detail

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t size, std::uint64_t generation)
      : worker_total(size), workers(new detail::Worker[size]), fork_generation(generation) {
    idle.reserve(size);
  }

  const std::size_t worker_total;
  const std::unique_ptr<detail::Worker[]> workers;
  const std::uint64_t fork_generation;  // of the process that started the threads
  detail::JobQueue injector;

  // Apart from each other and from the queues: every push touches work_events.
  alignas(64) std::atomic<std::uint64_t> work_events{0};
  alignas(64) std::atomic<std::size_t> searching{0};
  alignas(64) std::atomic<std::size_t> sleepers{0};
  std::mutex sleep_mutex;
  std::vector<detail::Worker*> idle;  // sleeping workers; guarded by sleep_mutex
  std::atomic<bool> terminating{false};

  WorkerPool* next_abandoned = nullptr;  // see after_fork_in_child in worker_lifecycle.cpp
};

namespace detail {

/// The worker the calling thread is, or null outside every pool.
extern constinit thread_local Worker* current_worker;

[[noreturn]] inline void bookkeeping_failed(const char* what) noexcept {
  abort_process(std::string("worker pool bookkeeping failed: ") + what);
}

// The pool's own locking and waiting never fails in practice; if it does, the
// pool's state is unknown and nothing can be unwound through it.
template <class Body>
auto or_abort(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& error) {
    bookkeeping_failed(error.what());
  } catch (...) {
    bookkeeping_failed("unknown exception");
  }
}

/// A worker's life once started: it serves the pool's jobs until the pool
/// terminates.
void run_worker(Worker& self);

/// Wakes every sleeping worker to leave; no work may be queued.
void wake_all_to_terminate(WorkerPool& pool);

/// Whether `pool`'s threads were started in this process (not in the parent
/// of a fork).
bool started_in_this_process(const WorkerPool& pool) noexcept;

}  // namespace detail
}  // namespace morvanel::pool
