// Scheduling: per-worker queues plus a shared injector, joins, stealing,
// sleeping and waking.
//
// Sleep protocol. Every push of a job adds 1 to `work_events`, then wakes a
// sleeper unless some worker is `searching` (awake and looking for work: it
// will find the job) or nobody sleeps. A searcher that stops searching does
// the mirror image: it uncounts itself, and then
//  - to sleep: under `sleep_mutex` it counts itself in `sleepers` and sleeps
//    only if `work_events` still holds the value read before its last search;
//  - because it found a job: if it was the last searcher, it wakes a sleeper
//    to search in its place (there may be more where that job came from).
// Every store and load here is seq_cst, so of a pusher (events, then
// searching and sleepers) and a leaving searcher (searching and sleepers,
// then events) at least one sees the other. A woken sleeper is counted as a
// searcher by its waker, so pushes meanwhile do not wake more. The upshot: a
// job is never left in a queue while every other worker sleeps, and a burst
// of joins costs one wake-up at a time rather than one per join.
//
// A worker waiting in a join for its stolen half takes no part in this: it
// may run only some of the jobs (see help_until_done), so no push may rely
// on it. It is never counted as searching or sleeping, and blocks on its
// join alone.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "pool/pool_state.h"
#include "pool/spin_lock.h"

namespace morvanel::pool {
namespace detail {

constinit thread_local Worker* current_worker = nullptr;

namespace {

// An idle worker spins before it sleeps: waking a sleeping thread costs tens
// of microseconds, far more than a small call's whole work. The spin must
// outlast the gap between two calls from a loop, including the caller's own
// wake-up when it had to block, or workers fall asleep before every call.
// Bounded by time, since a pause instruction's cost varies by CPU tenfold.
constexpr unsigned kPauseRounds = 10;  // then sched_yield, to give way on a busy CPU
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(100);
// The outside caller spins briefly, enough for a small call's whole work,
// then blocks. It yields while it spins: it may share its CPU with the very
// worker it waits for.
constexpr auto kOutsideSpin = std::chrono::microseconds(50);

void back_off(unsigned round) noexcept {
  if (round < kPauseRounds) {
    for (unsigned i = 0; i < (1u << std::min(round, 6u)); ++i)
      cpu_relax();
  } else {
    sched_yield();
  }
}

std::uint64_t next_random(Worker& self) noexcept {
  // xorshift64: cheap, and good enough to keep thieves off the same victim.
  std::uint64_t x = self.random_state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  self.random_state = x;
  return x;
}

// Caller holds sleep_mutex.
void wake_locked(WorkerPool& pool, Worker& worker, bool to_search) {
  Worker* last = pool.idle.back();
  pool.idle[worker.idle_slot] = last;
  last->idle_slot = worker.idle_slot;
  pool.idle.pop_back();
  worker.idle_slot = detail::kNotIdle;
  worker.woken = true;
  worker.woken_to_search = to_search;
  // Counted before it runs, so that pushes until then rely on it.
  if (to_search) pool.searching.fetch_add(1, std::memory_order_seq_cst);
  // Relaxed: only the increment by a sleeper takes part in the handshake.
  pool.sleepers.fetch_sub(1, std::memory_order_relaxed);
  worker.wake.notify_one();
}

void wake_searcher(WorkerPool& pool) {
  std::lock_guard<std::mutex> lock(pool.sleep_mutex);
  // The most recent sleeper is likeliest to still have a warm cache.
  if (!pool.idle.empty()) wake_locked(pool, *pool.idle.back(), true);
}

void announce_work(WorkerPool& pool) {
  pool.work_events.fetch_add(1, std::memory_order_seq_cst);
  if (pool.searching.load(std::memory_order_seq_cst) != 0) return;
  if (pool.sleepers.load(std::memory_order_seq_cst) == 0) return;
  wake_searcher(pool);
}

// The calling searcher found a job and stops searching.
void found_work(WorkerPool& pool) {
  if (pool.searching.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      pool.sleepers.load(std::memory_order_seq_cst) != 0) {
    wake_searcher(pool);
  }
}

void wake_owner(WorkerPool& pool, Worker& owner) {
  std::lock_guard<std::mutex> lock(pool.sleep_mutex);
  owner.join_done = true;
  owner.wake.notify_one();
}

// A job of at least `least_depth` for `self`. Its own queue holds nothing it
// could take: at the top of its stack the queue is empty, and in a join it
// holds only the shallower halves of the joins below.
Job* find_work(Worker& self, std::uint32_t least_depth) {
  WorkerPool& pool = *self.pool;
  const std::size_t total = pool.worker_total;
  if (total > 1) {
    const std::size_t start = static_cast<std::size_t>(next_random(self) % total);
    for (std::size_t offset = 0; offset < total; ++offset) {
      Worker& victim = pool.workers[(start + offset) % total];
      if (&victim == &self) continue;
      // The oldest job of a victim is its largest piece of work.
      if (Job* job = victim.queue.pop_front(least_depth)) return job;
    }
  }
  // Work already split beats new work from outside: it finishes open joins.
  // New work has depth 0, so only a worker at the top of its stack takes it.
  return least_depth == 0 ? pool.injector.pop_front(0) : nullptr;
}

void execute(Worker& self, Job& job) {
  // Read before completing: once the job is done its owner may return and
  // the job's memory is gone.
  Worker* const owner = job.owner;
  detail::OutsideWaiter* const waiter = job.outside_waiter;
  const std::uint32_t outer_depth = self.depth;
  self.depth = job.depth;
  job.run(job, owner != &self);
  self.depth = outer_depth;
  if (waiter != nullptr) {
    // Set and signal under the mutex: the waiter leaves (and destroys the
    // waiter) only after taking the mutex once it saw done.
    std::lock_guard<std::mutex> lock(waiter->mutex);
    waiter->done.store(true, std::memory_order_release);  // publishes the job's effects
    waiter->done_signal.notify_one();
  } else if (job.state.exchange(detail::kJobDone, std::memory_order_release) ==
             detail::kJobOwnerAsleep) {
    // Release publishes the closure's writes and its error to the owner's
    // acquire load in help_until_done.
    wake_owner(*self.pool, *owner);
  }
}

// Sleeps until woken for work. Returns whether it was woken to search (and
// so is counted as searching).
bool sleep(Worker& self, std::uint64_t seen_events) {
  WorkerPool& pool = *self.pool;
  std::unique_lock<std::mutex> lock(pool.sleep_mutex);
  if (pool.terminating.load(std::memory_order_relaxed)) return false;  // set under this mutex
  pool.sleepers.fetch_add(1, std::memory_order_seq_cst);
  if (pool.work_events.load(std::memory_order_seq_cst) != seen_events) {
    pool.sleepers.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  self.idle_slot = pool.idle.size();
  pool.idle.push_back(&self);  // never grows: reserved for every worker
  self.woken = false;
  self.wake.wait(lock, [&] { return self.woken; });
  return self.woken_to_search;
}

// Idles for a moment: true while a worker should keep spinning, false once
// it has spun long enough to sleep.
bool spin_a_little(unsigned& idle_rounds, std::chrono::steady_clock::time_point& idle_since) {
  if (idle_rounds == 0) idle_since = std::chrono::steady_clock::now();
  if (idle_rounds < kPauseRounds ||
      std::chrono::steady_clock::now() - idle_since < kSpinBeforeSleep) {
    back_off(idle_rounds++);
    return true;
  }
  idle_rounds = 0;
  return false;
}

// A worker's life at the top of its stack: run jobs while there are any,
// spin a little, then sleep; return when the pool terminates. `searching`
// tells whether it starts counted as a searcher (woken to search).
void serve(Worker& self, bool searching) {
  WorkerPool& pool = *self.pool;
  unsigned idle_rounds = 0;
  std::chrono::steady_clock::time_point idle_since;
  for (;;) {
    const std::uint64_t seen_events = pool.work_events.load(std::memory_order_seq_cst);
    if (Job* job = find_work(self, 0)) {
      if (searching) found_work(pool);
      searching = false;
      execute(self, *job);
      idle_rounds = 0;
      continue;
    }
    if (pool.terminating.load(std::memory_order_acquire)) break;
    if (!searching) pool.searching.fetch_add(1, std::memory_order_seq_cst);
    searching = true;
    if (spin_a_little(idle_rounds, idle_since)) continue;
    // Uncounted before sleeping: sleep() itself watches for pushes.
    pool.searching.fetch_sub(1, std::memory_order_seq_cst);
    searching = sleep(self, seen_events);
  }
  if (searching) pool.searching.fetch_sub(1, std::memory_order_seq_cst);
}

// Blocks until the awaited `job` is done.
void block_until_done(Worker& self, Job& job) {
  WorkerPool& pool = *self.pool;
  std::unique_lock<std::mutex> lock(pool.sleep_mutex);
  // Relaxed: the result only decides whether to block; the job's effects are
  // read after the acquire load in help_until_done. The mutex, held from
  // here until the wait, keeps the finishing thread's wake-up from slipping
  // in between.
  std::uint32_t expected = detail::kJobPending;
  if (!job.state.compare_exchange_strong(expected, detail::kJobOwnerAsleep,
                                         std::memory_order_relaxed)) {
    return;  // done already
  }
  self.join_done = false;
  self.wake.wait(lock, [&] { return self.join_done; });
}

}  // namespace

void run_worker(Worker& self) {
  or_abort([&] {
    // A new pool has had no push yet (events still 0), so there is nothing to
    // search for: sleeping at once spares a large pool a start-up storm of
    // every worker scanning every queue.
    const bool woken_to_search = sleep(self, 0);
    serve(self, woken_to_search);
  });
}

void wake_all_to_terminate(WorkerPool& pool) {
  std::lock_guard<std::mutex> lock(pool.sleep_mutex);
  pool.terminating.store(true, std::memory_order_release);
  while (!pool.idle.empty())
    wake_locked(pool, *pool.idle.back(), false);
}

Worker* current_worker_of(const WorkerPool& pool) noexcept {
  Worker* worker = current_worker;
  return worker != nullptr && worker->pool == &pool ? worker : nullptr;
}

void push_local(Worker& self, Job& job) noexcept {
  job.depth = self.depth + 1;
  self.depth = job.depth;  // the first half runs at the second's depth
  or_abort([&] {
    self.queue.push_back(&job);
    announce_work(*self.pool);
  });
}

void end_join(Worker& self, const Job& job) noexcept {
  self.depth = job.depth - 1;
}

bool take_back(Worker& self, Job& job) noexcept {
  return or_abort([&] { return self.queue.pop_back_if(&job); });
}

// The bound on a worker's stack. While its join waits here, a worker runs
// only jobs deeper than the half it waits for: every job nested on its stack
// is then deeper than the one it interrupted, so the stack holds at most as
// many joins as the deepest split of the calls it serves (a split halves its
// piece, so a few dozen at most), however many calls are in flight. Were it
// to run any job, the root of another call included, calls would nest in
// one another and the stack grow with the number of callers.
void help_until_done(Worker& self, Job& job) noexcept {
  or_abort([&] {
    unsigned idle_rounds = 0;
    std::chrono::steady_clock::time_point idle_since;
    while (job.state.load(std::memory_order_acquire) != detail::kJobDone) {
      if (Job* other = find_work(self, job.depth + 1)) {
        execute(self, *other);
        idle_rounds = 0;
      } else if (!spin_a_little(idle_rounds, idle_since)) {
        block_until_done(self, job);
      }
    }
  });
}

void run_from_outside(WorkerPool& pool, Job& job) noexcept {
  if (!started_in_this_process(pool)) {
    // Its workers stayed in the parent; waiting for them would never end.
    abort_process("a worker pool of the parent process was used in a forked child");
  }
  or_abort([&] {
    OutsideWaiter waiter;
    job.outside_waiter = &waiter;
    pool.injector.push_back(&job);
    announce_work(pool);
    const auto spin_until = std::chrono::steady_clock::now() + kOutsideSpin;
    while (!waiter.done.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < spin_until) {
      sched_yield();
    }
    // Always through the mutex, even after seeing done: the worker may still
    // be signalling, and the waiter must outlive that.
    std::unique_lock<std::mutex> lock(waiter.mutex);
    waiter.done_signal.wait(lock, [&] { return waiter.done.load(std::memory_order_relaxed); });
  });
}

}  // namespace detail

std::size_t worker_count(const WorkerPool& pool) noexcept {
  return pool.worker_total;
}

}  // namespace morvanel::pool
