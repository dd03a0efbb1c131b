// The lifecycle of the pool's threads: creating a pool and starting its
// workers (their stacks, names and floating-point environment), stopping
// them, the process-wide pool, and the state after fork().
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cstring>
#include <memory>
#include <string>

#include "pool/pool_state.h"
#include "pool/worker_settings.h"
#include "runtime/fatal_error.h"
#include "runtime/thread_name.h"

namespace morvanel::pool {
namespace {

using detail::bookkeeping_failed;
using detail::current_worker;
using detail::or_abort;
using detail::Worker;

// Trivially destructible globals only: no static destructor may touch a pool
// whose workers are still parked when the process exits.
std::atomic<WorkerPool*> process_pool{nullptr};
std::atomic<std::uint64_t> fork_generation{0};
pthread_mutex_t creation_mutex = PTHREAD_MUTEX_INITIALIZER;
bool atfork_registered = false;                     // guarded by creation_mutex
std::size_t configured_worker_count = 0;            // read once; guarded by creation_mutex
std::size_t configured_stack_bytes = 0;             // read once; guarded by creation_mutex
std::atomic<WorkerPool*> abandoned_pools{nullptr};  // kept reachable, never freed

void* worker_main(void* argument) {
  Worker& self = *static_cast<Worker*>(argument);
  current_worker = &self;
  // A thread starts with its creator's floating-point environment, and the
  // pool's creator may have changed the rounding mode around that one call.
  // The engine's sums and conversions are defined in the default environment
  // (round to nearest, exceptions masked, subnormals kept), and no job
  // changes it.
  std::fesetenv(FE_DFL_ENV);
  detail::run_worker(self);
  return nullptr;
}

// Stops and joins the first `started` workers; no work may be queued.
void stop_workers(WorkerPool& pool, std::size_t started) {
  detail::wake_all_to_terminate(pool);
  for (std::size_t i = 0; i < started; ++i) {
    const int result = pthread_join(pool.workers[i].thread, nullptr);
    if (result != 0) bookkeeping_failed(std::strerror(result));
  }
}

// Whole pages, and never below what pthread accepts.
std::size_t stack_reservation(std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  bytes = std::max(bytes, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  return (bytes + page - 1) / page * page;  // no overflow: bytes <= kMaxWorkerStackBytes
}

// Caller holds creation_mutex.
std::size_t configured_stack_locked() {
  if (configured_stack_bytes == 0) configured_stack_bytes = worker_stack_bytes_from_environment();
  return configured_stack_bytes;
}

void after_fork_in_child() noexcept;

// Caller holds creation_mutex. The child of a fork() has none of the parent's
// threads, so a pool must know which process started its workers.
void register_fork_handler_locked() {
  if (atfork_registered) return;
  if (pthread_atfork(nullptr, nullptr, &after_fork_in_child) != 0) {
    bookkeeping_failed("cannot register the fork handler");
  }
  atfork_registered = true;
}

// Caller holds creation_mutex. Throws a fatal error when a thread cannot be
// started, after stopping the ones that were.
WorkerPool* create_pool_locked(std::size_t size, std::size_t stack_bytes) {
  register_fork_handler_locked();
  auto pool = std::make_unique<WorkerPool>(size, fork_generation.load(std::memory_order_relaxed));
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) bookkeeping_failed("pthread_attr_init");
  stack_bytes = stack_reservation(stack_bytes);
  int result = pthread_attr_setstacksize(&attributes, stack_bytes);
  // A new thread inherits its creator's name; a pool created from a named
  // thread (a Python thread, say) must not pass that name on to its workers.
  const ThreadName unnamed = process_name();
  const bool rename = unnamed[0] != '\0' && has_name_of_its_own();
  std::size_t started = 0;
  for (; result == 0 && started < size; ++started) {
    Worker& worker = pool->workers[started];
    worker.pool = pool.get();
    worker.random_state = 0x9E3779B97F4A7C15ull * (started + 1);  // non-zero, distinct
    result = pthread_create(&worker.thread, &attributes, &worker_main, &worker);
    if (result != 0) break;
    if (rename) pthread_setname_np(worker.thread, unnamed.data());
  }
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    stop_workers(*pool, started);
    fatal_error("the worker pool could not start worker " + std::to_string(started + 1) + " of " +
                std::to_string(size) + " with a stack of " + std::to_string(stack_bytes) +
                " bytes: " + std::strerror(result));
  }
  return pool.release();
}

class CreationLock {
 public:
  CreationLock() {
    if (pthread_mutex_lock(&creation_mutex) != 0) bookkeeping_failed("pool creation lock");
  }
  ~CreationLock() { pthread_mutex_unlock(&creation_mutex); }
  CreationLock(const CreationLock&) = delete;
  CreationLock& operator=(const CreationLock&) = delete;
};

WorkerPool& create_process_pool() {
  CreationLock lock;
  if (WorkerPool* pool = process_pool.load(std::memory_order_acquire)) return *pool;
  if (configured_worker_count == 0) configured_worker_count = worker_count_from_environment();
  WorkerPool* pool = create_pool_locked(configured_worker_count, configured_stack_locked());
  // Nobody ever joins these threads: the pool lives as long as the process.
  for (std::size_t i = 0; i < pool->worker_total; ++i)
    pthread_detach(pool->workers[i].thread);
  // Release: a thread that finds the pointer sees the constructed pool.
  process_pool.store(pool, std::memory_order_release);
  return *pool;
}

void abandon(WorkerPool* pool) noexcept {
  // Relaxed: the list is only ever read by a leak checker at exit.
  WorkerPool* head = abandoned_pools.load(std::memory_order_relaxed);
  do {
    pool->next_abandoned = head;
  } while (!abandoned_pools.compare_exchange_weak(head, pool, std::memory_order_relaxed));
}

// In the child only the forking thread exists. The parent's pools are left as
// they are, never freed (their mutexes and condition variables may be in any
// state, and destroying a condition variable with waiters blocks), but kept
// reachable; the next lookup builds a fresh process-wide pool.
void after_fork_in_child() noexcept {
  if (WorkerPool* old = process_pool.exchange(nullptr, std::memory_order_relaxed)) abandon(old);
  fork_generation.fetch_add(1, std::memory_order_relaxed);
  current_worker = nullptr;  // forked from inside a job: this thread is an outsider now
  pthread_mutex_init(&creation_mutex, nullptr);  // its holder may not exist here
}

}  // namespace

namespace detail {

bool started_in_this_process(const WorkerPool& pool) noexcept {
  return pool.fork_generation == fork_generation.load(std::memory_order_relaxed);
}

}  // namespace detail

WorkerPool& global_worker_pool() {
  if (Worker* worker = current_worker) return *worker->pool;
  // Acquire: pairs with the release store that published the pool.
  if (WorkerPool* pool = process_pool.load(std::memory_order_acquire)) return *pool;
  return create_process_pool();
}

void WorkerPoolDeleter::operator()(WorkerPool* pool) const noexcept {
  if (pool == nullptr) return;
  if (!detail::started_in_this_process(*pool)) {
    // Its threads do not exist here and cannot be joined.
    abandon(pool);
    return;
  }
  if (detail::current_worker_of(*pool) != nullptr) {
    abort_process("a worker pool was destroyed by one of its own workers");
  }
  or_abort([&] { stop_workers(*pool, pool->worker_total); });
  delete pool;
}

OwnedWorkerPool make_worker_pool(std::size_t workers) {
  CreationLock lock;
  return OwnedWorkerPool(create_pool_locked(std::clamp<std::size_t>(workers, 1, kMaxWorkers),
                                            configured_stack_locked()));
}

OwnedWorkerPool make_worker_pool(std::size_t workers, std::size_t stack_bytes) {
  CreationLock lock;
  return OwnedWorkerPool(create_pool_locked(std::clamp<std::size_t>(workers, 1, kMaxWorkers),
                                            usable_worker_stack_bytes(stack_bytes)));
}

}  // namespace morvanel::pool
