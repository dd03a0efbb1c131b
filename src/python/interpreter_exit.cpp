#include "python/interpreter_exit.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "python/attachment.h"
#include "python/boundary_guard.h"

namespace morvanel::python {
namespace {

// Set by the exit hook, never cleared: the interpreter does not come back.
std::atomic<bool> exiting{false};
// The thread that runs the exit hook, which is the one that finalizes.
std::atomic<std::thread::id> exiting_thread{};
// Threads inside a guarded entry; of them, those parked, and those that gave
// the lock up at a point where they look at `exiting` before taking it back.
std::atomic<long> inside{0};
std::atomic<long> parked{0};
std::atomic<long> detached{0};
// Threads between deciding to take the lock back and holding it. The hook
// always waits for them, so that none is still on its way when finalizing
// begins.
std::atomic<long> returning{0};
bool hook_registered = false;  // guarded by the interpreter lock

// How long the hook lets threads run Python code inside the module (a
// conversion hook, an import) before the interpreter goes on finalizing.
constexpr auto kGraceForThreadsInside = std::chrono::seconds(1);

long& entry_depth() noexcept {
  thread_local long depth = 0;
  return depth;
}

bool ended_by_shutdown() noexcept {
  return exiting.load(std::memory_order_seq_cst) &&
         exiting_thread.load(std::memory_order_seq_cst) != std::this_thread::get_id();
}

[[noreturn]] void park_forever() noexcept {
  parked.fetch_add(1, std::memory_order_seq_cst);
  for (;;)
    pause();
}

// Only the forking thread lives on in a child; the others will never leave
// the module, nor finish returning to it, there.
void forget_other_threads() noexcept {
  inside.store(entry_depth() > 0 ? 1 : 0, std::memory_order_seq_cst);
  parked.store(0, std::memory_order_seq_cst);
  detached.store(0, std::memory_order_seq_cst);
  returning.store(0, std::memory_order_seq_cst);
}

bool threads_still_running_inside() noexcept {
  const long self = entry_depth() > 0 ? 1 : 0;
  return inside.load(std::memory_order_seq_cst) - parked.load(std::memory_order_seq_cst) -
             detached.load(std::memory_order_seq_cst) - self >
         0;
}

PyObject* exit_hook(PyObject* /*self*/, PyObject* /*unused*/) noexcept {
  return boundary_guard([]() -> Fallible<OwnedRef> {
    exiting_thread.store(std::this_thread::get_id(), std::memory_order_seq_cst);
    // Of this store and a returning thread's count, in one total order, at
    // least one sees the other: either the thread parks, or it is waited for.
    exiting.store(true, std::memory_order_seq_cst);
    const auto grace_ends = std::chrono::steady_clock::now() + kGraceForThreadsInside;
    while (returning.load(std::memory_order_seq_cst) != 0 ||
           (threads_still_running_inside() && std::chrono::steady_clock::now() < grace_ends)) {
      long& count = attachment_count();
      const long saved = count;
      count = 0;
      PyThreadState* state = PyEval_SaveThread();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      count = saved;
      PyEval_RestoreThread(state);
      apply_pending_releases();
    }
    return OwnedRef::borrow(Py_None);
  });
}

PyMethodDef exit_hook_method = {
    "morvanel_core_exit_hook",
    &exit_hook,
    METH_NOARGS,
    nullptr,
};

}  // namespace

void watch_interpreter_exit() noexcept {
  if (hook_registered) return;
  // Set first: the import below may let other threads run, and they must not
  // register a second hook meanwhile.
  hook_registered = true;
  static const bool fork_handler = pthread_atfork(nullptr, nullptr, &forget_other_threads) == 0;
  static_cast<void>(fork_handler);
  OwnedRef atexit_module = OwnedRef::steal(PyImport_ImportModule("atexit"));
  OwnedRef hook = OwnedRef::steal(PyCMethod_New(&exit_hook_method, nullptr, nullptr, nullptr));
  OwnedRef registered;
  if (atexit_module && hook) {
    registered =
        OwnedRef::steal(PyObject_CallMethod(atexit_module.get(), "register", "O", hook.get()));
  }
  if (!registered) {
    // Without the hook only the shutdown of a process with daemon threads
    // is at risk; the call itself goes on, and the next one tries again.
    PyErr_Clear();
    hook_registered = false;
  }
}

void enter_module() noexcept {
  if (entry_depth()++ == 0) inside.fetch_add(1, std::memory_order_seq_cst);
  if (ended_by_shutdown()) {
    // Not with the lock held: the finalizing thread needs it.
    PyEval_SaveThread();
    park_forever();
  }
}

void leave_module() noexcept {
  if (--entry_depth() == 0) inside.fetch_sub(1, std::memory_order_seq_cst);
}

PyThreadState* release_thread() noexcept {
  detached.fetch_add(1, std::memory_order_seq_cst);
  return PyEval_SaveThread();
}

void restore_thread(PyThreadState* state, std::mutex* held) noexcept {
  returning.fetch_add(1, std::memory_order_seq_cst);
  detached.fetch_sub(1, std::memory_order_seq_cst);
  if (ended_by_shutdown()) {
    returning.fetch_sub(1, std::memory_order_seq_cst);
    if (held != nullptr) held->unlock();
    park_forever();
  }
  PyEval_RestoreThread(state);
  returning.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace morvanel::python
