// The process-wide work-stealing fork-join worker pool.
//
// The API is fork-join (`join`) plus recursive halving of a self-splitting
// piece of work (`split_and_run`). The closures stay typed in these
// templates; the scheduling machinery (scheduling.cpp) sees only `Job`s,
// type-erased through a function pointer, that live on the stack of the
// thread that waits for them, so a join allocates nothing.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace morvanel::pool {

class WorkerPool;

/// The pool of the calling thread when it is one of a pool's workers,
/// otherwise the process-wide pool, created by the first lookup and kept
/// until the process ends. A pool that cannot be created is a fatal error.
WorkerPool& global_worker_pool();

/// Number of worker threads of `pool` (at least 1).
std::size_t worker_count(const WorkerPool& pool) noexcept;

/// A pool of its own (the tests use pools of 1, 2 and 7 workers); the
/// process-wide pool is never destroyed, these are when the handle goes.
/// Destroying one stops and joins its threads; no work may be in flight.
/// Its workers' stacks are as the environment says, or `stack_bytes` (raised
/// and lowered into the same range as the setting).
struct WorkerPoolDeleter {
  void operator()(WorkerPool* pool) const noexcept;
};
using OwnedWorkerPool = std::unique_ptr<WorkerPool, WorkerPoolDeleter>;
OwnedWorkerPool make_worker_pool(std::size_t workers);
OwnedWorkerPool make_worker_pool(std::size_t workers, std::size_t stack_bytes);

/// Passed to each half of a join: whether it runs on another thread than the
/// one that called join (stolen by another worker, or handed into the pool
/// from outside it).
struct JoinContext {
  bool migrated;
};

namespace detail {

struct Worker;
struct OutsideWaiter;

inline constexpr std::uint32_t kJobPending = 0;
inline constexpr std::uint32_t kJobOwnerAsleep = 1;  // the waiting owner must be woken
inline constexpr std::uint32_t kJobDone = 2;

/// A piece of work offered to other threads.
struct Job {
  using Run = void (*)(Job& job, bool migrated) noexcept;

  Job(Run run_closure, void* closure_object, Worker* joining_worker) noexcept
      : run(run_closure), closure(closure_object), owner(joining_worker) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  Run run;
  void* closure;
  Worker* owner;  // the worker that joins on it; null for work handed in from outside
  OutsideWaiter* outside_waiter = nullptr;  // set for work handed in from outside
  // Joins between it and the work handed in from outside that it came from
  // (which has depth 0); set when the job is offered. See help_until_done.
  std::uint32_t depth = 0;
  std::atomic<std::uint32_t> state{kJobPending};
  std::exception_ptr error;  // what the closure threw, carried to the waiting thread
};

template <class Closure>
void run_closure(Job& job, bool migrated) noexcept {
  try {
    (*static_cast<Closure*>(job.closure))(JoinContext{migrated});
  } catch (...) {
    job.error = std::current_exception();
  }
}

template <class Closure>
void* erase(Closure& closure) noexcept {
  return const_cast<void*>(static_cast<const void*>(std::addressof(closure)));
}

/// The calling thread's worker if it is one of `pool`'s, else null.
Worker* current_worker_of(const WorkerPool& pool) noexcept;
/// Offers `job`, the second half of a join, to the other workers; the
/// calling worker then runs the first half one level deeper.
void push_local(Worker& self, Job& job) noexcept;
/// Ends the join whose second half is `job`: both halves have finished.
void end_join(Worker& self, const Job& job) noexcept;
/// Whether `job` was still queued and is now taken back to run here.
bool take_back(Worker& self, Job& job) noexcept;
/// Runs other jobs deeper than the stolen `job` until it is done, blocking
/// when there are none.
void help_until_done(Worker& self, Job& job) noexcept;
/// Hands `job` into `pool` from outside and blocks until a worker has run it.
void run_from_outside(WorkerPool& pool, Job& job) noexcept;

template <class A, class B>
void join_on_worker(Worker& self, A& a, B& b) {
  Job job_b(&run_closure<B>, erase(b), &self);
  push_local(self, job_b);
  std::exception_ptr error_a;
  try {
    a(JoinContext{false});
  } catch (...) {
    error_a = std::current_exception();
  }
  // b runs even when a failed: the pair is complete only when both are, so a
  // failure never leaves a half still writing to its caller's data.
  if (take_back(self, job_b)) {
    run_closure<B>(job_b, false);
  } else {
    help_until_done(self, job_b);
  }
  end_join(self, job_b);
  if (error_a) std::rethrow_exception(error_a);
  if (job_b.error) std::rethrow_exception(job_b.error);
}

template <class Work>
void run_job_from_outside(WorkerPool& pool, Work& work) {
  Job job(&run_closure<Work>, erase(work), nullptr);
  run_from_outside(pool, job);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace detail

/// Runs `work()` on one of `pool`'s workers (so global_worker_pool() is
/// `pool` inside it) and blocks until it returns; its exception is rethrown.
/// On a worker of `pool` it runs in place.
template <class Work>
void run_in_pool(WorkerPool& pool, Work&& work) {
  if (detail::current_worker_of(pool) != nullptr) {
    std::forward<Work>(work)();
    return;
  }
  auto task = [&](JoinContext) { std::forward<Work>(work)(); };
  detail::run_job_from_outside(pool, task);
}

/// Runs a(JoinContext) and b(JoinContext), possibly in parallel, and returns
/// when both have finished. An exception of either is rethrown only after
/// both have finished; when both throw, a's is rethrown. A worker of `pool`
/// runs a itself and offers b to the others; any other thread hands the pair
/// to the pool and blocks until it is done.
template <class A, class B>
void join(WorkerPool& pool, A&& a, B&& b) {
  if (detail::Worker* self = detail::current_worker_of(pool)) {
    detail::join_on_worker(*self, a, b);
    return;
  }
  auto pair = [&](JoinContext) {
    auto moved_a = [&](JoinContext) { a(JoinContext{true}); };
    auto moved_b = [&](JoinContext) { b(JoinContext{true}); };
    detail::join_on_worker(*detail::current_worker_of(pool), moved_a, moved_b);
  };
  detail::run_job_from_outside(pool, pair);
}

/// The split budget of recursive halving: it starts at the worker count and
/// halves with every split; a piece that has just moved to another thread
/// first has it raised to max(worker count, budget / 2).
class SplitBudget {
 public:
  explicit SplitBudget(std::size_t workers) noexcept : budget_(workers), workers_(workers) {}

  /// Whether a divisible piece is split now; updates the budget both halves carry.
  bool try_split(bool migrated) noexcept {
    if (migrated) {
      budget_ = std::max(workers_, budget_ / 2);
      return true;
    }
    if (budget_ == 0) return false;
    budget_ /= 2;
    return true;
  }

 private:
  std::size_t budget_;
  std::size_t workers_;
};

namespace detail {

template <class Piece, class Run>
void split_recursively(WorkerPool& pool, Piece piece, SplitBudget budget, bool migrated, Run& run) {
  if (piece.can_split() && budget.try_split(migrated)) {
    auto [first, second] = piece.split();
    join(
        pool,
        [&](JoinContext context) {
          split_recursively(pool, std::move(first), budget, context.migrated, run);
        },
        [&](JoinContext context) {
          split_recursively(pool, std::move(second), budget, context.migrated, run);
        });
  } else {
    run(std::move(piece));
  }
}

}  // namespace detail

/// Parallel iteration over a self-splitting producer. `Piece` provides
/// `bool can_split() const` (at least two units) and
/// `std::pair<Piece, Piece> split() const` (the splitting thread runs the
/// first half and offers the second to the other workers); `run(piece)`
/// processes a piece that is not split further. The first decision is taken
/// on the calling thread as an unmoved piece with the budget at the worker
/// count. Returns when every piece has run; exceptions as for join.
template <class Piece, class Run>
void split_and_run(WorkerPool& pool, Piece whole, Run&& run) {
  detail::split_recursively(pool, std::move(whole), SplitBudget(worker_count(pool)), false, run);
}

}  // namespace morvanel::pool
