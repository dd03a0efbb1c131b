#include "python/interpreter_exit.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <thread>

#include "python/boundary_guard.h"
#include "python/owned_ref.h"

namespace morvanel::python {
namespace {

// Set by the exit hook, never cleared: the interpreter does not come back.
std::atomic<bool> exiting{false};
// The thread that runs the exit hook, which is the one that finalizes.
std::atomic<std::thread::id> exiting_thread{};
bool hook_registered = false;  // guarded by the interpreter lock
std::terminate_handler previous_terminate = nullptr;

bool ended_by_shutdown() noexcept {
  return exiting.load(std::memory_order_seq_cst) &&
         exiting_thread.load(std::memory_order_seq_cst) != std::this_thread::get_id();
}

// The unwinding of a thread that the interpreter ends meets a frame that
// cannot unwind and ends here, with no exception in flight (an exception
// that escaped a noexcept function would be).
[[noreturn]] void on_terminate() noexcept {
  if (ended_by_shutdown() && !std::current_exception()) {
    for (;;)
      pause();
  }
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

PyObject* exit_hook(PyObject* /*self*/, PyObject* /*unused*/) noexcept {
  return boundary_guard([]() -> Fallible<OwnedRef> {
    // Published before the flag: a thread that sees the flag sees the thread.
    exiting_thread.store(std::this_thread::get_id(), std::memory_order_seq_cst);
    exiting.store(true, std::memory_order_seq_cst);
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
  static const bool terminate_handler_set = [] {
    previous_terminate = std::set_terminate(&on_terminate);
    return true;
  }();
  static_cast<void>(terminate_handler_set);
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

}  // namespace morvanel::python
