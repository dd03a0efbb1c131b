// Threads that the interpreter ends while it shuts down.
//
// Once finalization has begun, the interpreter ends every thread but the
// finalizing one with pthread_exit as soon as it tries to take the lock again:
// a daemon thread returning from a reduction, or running Python code for a
// conversion (an __index__ that sleeps, an import, a traceback being printed).
// The forced unwinding of pthread_exit must not pass the module's frames: their
// cleanups would release Python objects without the lock. So every place where
// the module lets the interpreter take the lock again cannot unwind (noexcept:
// a destructor, or `into_python` of call.h), the unwinding stops there in
// std::terminate, and the module's terminate handler parks the thread for good:
// the process ends around it, as it would have ended the thread. The module
// learns of the shutdown from an atexit hook, which the interpreter runs just
// before it finalizes, and parks nothing else.
#pragma once

#include "python/capi.h"

namespace morvanel::python {

/// Registers the exit hook and the terminate handler, once per process (the
/// hook is tried again after a failure). Called with the interpreter lock
/// held, before any Python code of a call runs.
void watch_interpreter_exit() noexcept;

}  // namespace morvanel::python
