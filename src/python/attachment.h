// The attachment count of a thread and the deferred reference decrements.
//
// A thread's attachment count is the number of guarded entries active on
// it: positive while it holds the interpreter lock through the module, 0
// while the engine runs with the lock released, negative inside sections
// where entering the interpreter is forbidden. A reference released while
// the count is 0 or less is not released on the spot but put on a
// process-wide list, applied the next time a thread attaches.
#pragma once

#include "python/capi.h"

namespace morvanel::python {

/// The calling thread's attachment count.
long& attachment_count() noexcept;

/// Releases a strong reference now when the thread is attached, else defers it.
void release_reference(PyObject* object) noexcept;

/// Applies the deferred releases, if the list was ever created. The caller
/// holds the interpreter lock.
void apply_pending_releases() noexcept;

}  // namespace morvanel::python
