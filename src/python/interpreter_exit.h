// Threads that come back to an interpreter that is shutting down.
//
// Once finalization has begun, PyEval_RestoreThread ends every thread but the
// finalizing one with pthread_exit. Its forced unwinding cannot pass the
// module's noexcept frames, so a daemon thread that returns from a reduction
// at that moment would abort the whole process instead of letting it exit.
// The module therefore learns of the shutdown from an atexit hook, which the
// interpreter runs just before it starts finalizing, and from then on parks
// such a thread for good: the process ends around it, as it would have ended
// the thread.
#pragma once

#include <mutex>

#include "python/capi.h"

namespace morvanel::python {

/// Registers the exit hook, once per process (tried again after a failure).
/// Called with the interpreter lock held, before the lock is first given up.
void watch_interpreter_exit() noexcept;

/// PyEval_RestoreThread for a thread that gave up the lock, unless the
/// interpreter is shutting down and this is not the thread that shuts it
/// down: then the thread never returns, and `held`, a mutex it holds, is
/// unlocked first so that nobody waits for it forever.
void restore_thread(PyThreadState* state, std::mutex* held = nullptr) noexcept;

}  // namespace morvanel::python
