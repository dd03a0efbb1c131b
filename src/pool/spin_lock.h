// A spin lock for the pool's critical sections of a few instructions, where
// parking a thread in the kernel would cost far more than the wait.
#pragma once

#include <sched.h>

#include <atomic>

namespace morvanel::pool::detail {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

/// Test-and-test-and-set lock for critical sections of a few instructions.
class SpinLock {
 public:
  void lock() noexcept {
    // Acquire: the holder's writes to the queue, released by unlock, are
    // visible from here on.
    for (unsigned spins = 0; locked_.exchange(true, std::memory_order_acquire);) {
      // Wait on a plain load so the cache line is shared, not bounced.
      while (locked_.load(std::memory_order_relaxed)) {
        // A holder that was preempted cannot finish until we give way.
        if (++spins % 128 == 0) {
          sched_yield();
        } else {
          cpu_relax();
        }
      }
    }
  }
  bool try_lock() noexcept {
    return !locked_.load(std::memory_order_relaxed) &&
           !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace morvanel::pool::detail
