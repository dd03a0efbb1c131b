// Running native work with the interpreter lock released: the one place
// where the module gives up the lock and takes it back.
#pragma once

#include <utility>

#include "python/attachment.h"
#include "python/capi.h"

namespace morvanel::python {

/// Runs `work` without the interpreter lock. While it runs, the thread counts
/// as detached (attachment count 0), so a reference released meanwhile is
/// deferred. On every way out, a fatal error included: the count is put back,
/// the lock is taken back, then the deferred releases are applied. `work`
/// must not touch any Python object. The lock is taken back in a destructor,
/// which no unwinding passes: once watch_interpreter_exit has run, a thread
/// that the interpreter ends there during shutdown never returns (see
/// interpreter_exit.h).
template <class Work>
decltype(auto) without_interpreter_lock(Work&& work) {
  struct Reattach {
    long saved_count;
    PyThreadState* state;
    ~Reattach() {
      attachment_count() = saved_count;
      PyEval_RestoreThread(state);
      apply_pending_releases();
    }
  };
  long& count = attachment_count();
  const long saved = count;
  count = 0;
  Reattach reattach{saved, PyEval_SaveThread()};
  return std::forward<Work>(work)();
}

}  // namespace morvanel::python
