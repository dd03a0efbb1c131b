// Threads that come back to an interpreter that is shutting down.
//
// Once finalization has begun, the interpreter ends every thread but the
// finalizing one with pthread_exit as soon as it tries to take the lock
// again. Its forced unwinding cannot pass the module's noexcept frames, so a
// daemon thread that does so anywhere inside the module (returning from a
// reduction, or inside Python code a conversion runs) would abort the whole
// process instead of letting it exit. The module therefore learns of the
// shutdown from an atexit hook, which the interpreter runs just before it
// starts finalizing. The hook lets the threads that are inside the module
// with the lock (or waiting for it) get out of the Python code they run, for
// a bounded time; from then on a thread that would take the lock inside the
// module, or enter it, is parked for good instead. The process ends around
// it, as it would have ended the thread.
#pragma once

#include <mutex>

#include "python/capi.h"

namespace morvanel::python {

/// Registers the exit hook, once per process (tried again after a failure).
/// Called with the interpreter lock held, before the lock is first given up.
void watch_interpreter_exit() noexcept;

/// Counts the thread in while it is inside a guarded entry (outermost entry
/// only), and parks it, the lock released, when it enters after the hook ran.
void enter_module() noexcept;
void leave_module() noexcept;

/// PyEval_SaveThread inside the module: the thread may be parked when it
/// wants the lock back, so the hook need not wait for it.
PyThreadState* release_thread() noexcept;

/// PyEval_RestoreThread after release_thread, unless the interpreter is
/// shutting down and this is not the thread that shuts it down: then the
/// thread never returns, and `held`, a mutex it holds, is unlocked first so
/// that nobody waits for it forever.
void restore_thread(PyThreadState* state, std::mutex* held = nullptr) noexcept;

}  // namespace morvanel::python
