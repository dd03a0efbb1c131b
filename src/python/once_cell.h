// OnceCell: a process-wide value made on first need and kept for the process.
//
// Making a value may run Python code (imports) that gives up the interpreter
// lock, so a thread that finds the cell being filled waits for it with the
// lock released; otherwise the filling thread could never take the lock back.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "python/capi.h"
#include "python/fallible.h"
#include "python/interpreter_lock.h"
#include "python/pending_error.h"
#include "runtime/fatal_error.h"

namespace morvanel::python {

/// What every cell shares: the lock its fillers take, and a place in the
/// process-wide list of cells. In the child of a fork() only the forking
/// thread lives on, so a cell that another thread was filling at that moment
/// would stay locked for good; the child gets every such lock afresh.
class OnceCellLock {
 public:
  OnceCellLock() noexcept;
  OnceCellLock(const OnceCellLock&) = delete;
  OnceCellLock& operator=(const OnceCellLock&) = delete;

 protected:
  std::mutex mutex_;
  std::atomic<std::thread::id> filling_thread_{};

 private:
  friend void renew_once_cell_locks() noexcept;
  OnceCellLock* next_ = nullptr;  // never unlinked: cells live as long as the process
};

template <class T>
class OnceCell : private OnceCellLock {
 public:
  /// The value, made by `init` (returning Fallible<T>) when the cell is
  /// empty. Called with the interpreter lock held. A failed attempt stores
  /// nothing, so a later call tries again; for this call it is a fatal error,
  /// `failure` followed by ": " and a description of the Python error,
  /// reported at the caller's `location`. An `init` that reports its own
  /// failures, and so never returns an error, needs no `failure` text.
  template <class Init>
  const T& get_or_fail(Init&& init,
                       std::string_view failure = "a process-wide value could not be made",
                       std::source_location location = std::source_location::current()) {
    if (const T* value = get()) return *value;
    Fallible<const T*> made = get_or_try_init(std::forward<Init>(init));
    if (!made.ok()) {
      fatal_error(std::string(failure) + ": " + describe_error(std::move(made).take_error()),
                  location);
    }
    return *made.value();
  }

 private:
  /// The value, or null while the cell is empty. Takes no lock.
  const T* get() const noexcept {
    return ready_.load(std::memory_order_acquire)
               ? std::launder(reinterpret_cast<const T*>(storage_))
               : nullptr;
  }

  /// The value, or the error `init` returned, which leaves the cell empty.
  template <class Init>
  Fallible<const T*> get_or_try_init(Init&& init) {
    if (const T* value = get()) return value;
    if (filling_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      fatal_error("a process-wide value was needed again while it was being made");
    }
    std::unique_lock lock(mutex_, std::defer_lock);
    while (!lock.try_lock()) {
      // Another thread is making the value: wait for it with the interpreter
      // lock released, and take that lock back holding nothing, as a thread
      // the interpreter ends on its way back must leave no lock held.
      without_interpreter_lock([&] { std::lock_guard filler_done(mutex_); });
      if (const T* value = get()) return value;
    }
    if (const T* value = get()) return value;
    filling_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    struct ClearFiller {
      std::atomic<std::thread::id>& filler;
      ~ClearFiller() { filler.store(std::thread::id(), std::memory_order_relaxed); }
    } clear_filler{filling_thread_};
    Fallible<T> made = init();
    MORVANEL_RETURN_IF_ERROR(made);
    const T* value = new (storage_) T(std::move(made).take());
    ready_.store(true, std::memory_order_release);
    return value;
  }

  std::atomic<bool> ready_{false};
  // Never destroyed: the value must outlive static destruction at exit,
  // when the interpreter may already be gone.
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace morvanel::python
