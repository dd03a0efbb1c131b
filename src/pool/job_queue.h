// The queue of jobs waiting for a thread: one per worker (its owner pushes at
// the back and takes its own job back from there, thieves take from the
// front) and one shared injector for work handed in from outside the pool
// (pushed at the back, taken from the front).
//
// A lock per queue keeps it obviously correct. The critical sections are a
// few loads and stores, so the lock spins rather than sleeping: with a
// kernel mutex, a thief that contends with the owner for a moment parks the
// owner in the kernel, and waking it costs more than a small call's work.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "pool/spin_lock.h"
#include "pool/worker_pool.h"
#include "runtime/fatal_error.h"

namespace morvanel::pool::detail {

class JobQueue {
 public:
  /// Room for nested joins without growing: a queue holds at most the jobs of
  /// the joins open on its owner's stack, which the split budget keeps shallow.
  static constexpr std::size_t kInitialCapacity = 64;

  JobQueue() { slots_.resize(kInitialCapacity); }
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  void push_back(Job* job) {
    std::lock_guard<SpinLock> lock(lock_);
    if (length_ == slots_.size()) grow();
    slots_[(front_ + length_) & (slots_.size() - 1)] = job;
    set_length(length_ + 1);
  }

  /// Takes `job` back if nobody stole it: then it is still the newest entry,
  /// since every join nested inside it has taken back or waited for its own.
  bool pop_back_if(const Job* job) {
    if (looks_empty()) return false;
    std::lock_guard<SpinLock> lock(lock_);
    if (length_ == 0 || slots_[(front_ + length_ - 1) & (slots_.size() - 1)] != job) return false;
    set_length(length_ - 1);
    return true;
  }

  /// Takes the oldest job if it is at least `least_depth` deep; gives up at
  /// once if another thread holds the queue, since a thief can just as well
  /// try the next one. A queue's jobs deepen from front to back (each was
  /// offered by a join nested in the one before), so a thief that may not
  /// take the front may take nothing here.
  Job* pop_front(std::uint32_t least_depth) {
    if (looks_empty()) return nullptr;
    std::unique_lock<SpinLock> lock(lock_, std::try_to_lock);
    if (!lock.owns_lock() || length_ == 0) return nullptr;
    Job* job = slots_[front_];
    if (job->depth < least_depth) return nullptr;
    front_ = (front_ + 1) & (slots_.size() - 1);
    set_length(length_ - 1);
    return job;
  }

 private:
  // Relaxed is enough for the hint: a searcher that reads a stale 0 read the
  // work-event counter before the push was announced, so it will not sleep on
  // that stale view (see the sleep protocol in scheduling.cpp); and the job
  // itself is read only under the lock.
  bool looks_empty() const noexcept { return length_hint_.load(std::memory_order_relaxed) == 0; }

  void set_length(std::size_t length) noexcept {
    length_ = length;
    length_hint_.store(length, std::memory_order_relaxed);
  }

  // Doubling keeps the capacity a power of two, so indices wrap with a mask.
  void grow() {
    std::vector<Job*> larger;
    try {
      larger.resize(slots_.size() * 2);
    } catch (const std::bad_alloc&) {
      allocation_failed(slots_.size() * 2 * sizeof(Job*));
    }
    for (std::size_t i = 0; i < length_; ++i)
      larger[i] = slots_[(front_ + i) & (slots_.size() - 1)];
    slots_.swap(larger);
    front_ = 0;
  }

  SpinLock lock_;
  std::vector<Job*> slots_;  // a ring of power-of-two size
  std::size_t front_ = 0;
  std::size_t length_ = 0;
  std::atomic<std::size_t> length_hint_{0};  // length_, readable without the lock
};

}  // namespace morvanel::pool::detail
