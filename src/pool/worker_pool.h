// The process-wide work-stealing fork-join worker pool.
//
// PLACEHOLDER: this first version runs every join on the calling thread, so
// the engine can be built and tested before the real pool lands. The public
// API below is the contract the engine relies on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <utility>

namespace morvanel::pool {

class WorkerPool;

/// The pool of the calling thread when it is one of a pool's workers,
/// otherwise the process-wide pool, created by the first lookup.
WorkerPool& global_worker_pool();

/// Number of worker threads of `pool` (at least 1).
std::size_t worker_count(const WorkerPool& pool) noexcept;

/// A pool of its own (the tests use pools of 1, 2 and 7 workers); the
/// process-wide pool is never destroyed, these are when the handle goes.
struct WorkerPoolDeleter {
  void operator()(WorkerPool* pool) const noexcept;
};
using OwnedWorkerPool = std::unique_ptr<WorkerPool, WorkerPoolDeleter>;
OwnedWorkerPool make_worker_pool(std::size_t workers);

namespace detail {
WorkerPool*& installed_pool() noexcept;
}

/// Runs `work()` as one of `pool`'s workers (so global_worker_pool() is
/// `pool` inside it) and blocks until it returns; its exception is rethrown.
template <class Work>
void run_in_pool(WorkerPool& pool, Work&& work) {
  WorkerPool*& installed = detail::installed_pool();
  WorkerPool* previous = installed;
  installed = &pool;
  struct Restore {
    WorkerPool*& slot;
    WorkerPool* previous;
    ~Restore() { slot = previous; }
  } restore{installed, previous};
  work();
}

/// Passed to each half of a join: whether it runs on another thread than the
/// one that called join (stolen by another worker, or handed into the pool
/// from outside it).
struct JoinContext {
  bool migrated;
};

/// Runs a(JoinContext) and b(JoinContext), possibly in parallel, and returns
/// when both have finished. An exception of either is rethrown only after
/// both have finished; when both throw, a's is rethrown.
template <class A, class B>
void join(WorkerPool& pool, A&& a, B&& b) {
  (void)pool;
  std::exception_ptr first;
  std::exception_ptr second;
  try {
    a(JoinContext{false});
  } catch (...) {
    first = std::current_exception();
  }
  try {
    b(JoinContext{false});
  } catch (...) {
    second = std::current_exception();
  }
  if (first) std::rethrow_exception(first);
  if (second) std::rethrow_exception(second);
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
void split_recursively(WorkerPool& pool, Piece piece, SplitBudget budget, bool migrated,
                       Run& run) {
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
