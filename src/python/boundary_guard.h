// boundary_guard: the one place where control passes from Python into the
// module. It counts the thread as attached, applies deferred releases, and
// turns a fatal error of the body into PanicException; nothing else in the
// module catches fatal errors (the worker pool only carries them).
#pragma once

#include <exception>
#include <new>
#include <source_location>
#include <utility>

#include "python/attachment.h"
#include "python/call.h"
#include "python/capi.h"
#include "python/fallible.h"
#include "python/owned_ref.h"
#include "python/pending_error.h"
#include "runtime/fatal_error.h"

namespace morvanel::python {
namespace detail {

[[noreturn]] inline void uncaught_panic() noexcept {
  abort_process("uncaught panic at ffi boundary");
}

/// Counts the thread as attached for the guard's lifetime. A negative count
/// is a fatal error raised before the body's fatal errors are caught, so it
/// is reported like any other and then ends the process.
class Attachment {
 public:
  Attachment() noexcept {
    long& count = attachment_count();
    if (count < 0) {
      report_fatal_error(count == -1
                             ? "Attaching a thread to the interpreter is prohibited while a "
                               "__traverse__ implementation is running."
                             : "Attaching a thread to the interpreter is currently prohibited.",
                         std::source_location::current());
      uncaught_panic();
    }
    ++count;
    apply_pending_releases();
  }
  ~Attachment() { --attachment_count(); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
};

[[noreturn]] inline void foreign_exception() noexcept {
  abort_process("an exception foreign to the module reached the ffi boundary");
}

/// Runs the body; a fatal error becomes a PanicException PendingError.
template <class T, class Body>
Fallible<T> run_caught(Body& body) noexcept {
  try {
    return body();
  } catch (const FatalError& error) {
    try {
      return PendingError::panic(error.message());
    } catch (...) {
      uncaught_panic();
    }
  } catch (const std::bad_alloc&) {
    // A refused allocation ends the process like every other one of the
    // module; say so rather than blaming foreign code.
    abort_process("memory allocation failed");
  } catch (...) {
    foreign_exception();
  }
}

}  // namespace detail

/// For entries returning an object: the body returns Fallible<OwnedRef>; the
/// guard returns the new reference, or null with the error set.
template <class Body>
PyObject* boundary_guard(Body&& body) noexcept {
  detail::Attachment attached;
  Fallible<OwnedRef> outcome = detail::run_caught<OwnedRef>(body);
  try {
    if (outcome.ok()) return std::move(outcome).take().release();
    raise_pending_error(std::move(outcome).take_error());
  } catch (...) {
    detail::uncaught_panic();
  }
  return nullptr;
}

/// For entries returning a status (the exec step): 0, or -1 with the error set.
template <class Body>
int boundary_guard_status(Body&& body) noexcept {
  detail::Attachment attached;
  Fallible<Done> outcome = detail::run_caught<Done>(body);
  try {
    if (outcome.ok()) return 0;
    raise_pending_error(std::move(outcome).take_error());
  } catch (...) {
    detail::uncaught_panic();
  }
  return -1;
}

/// For slots that cannot report an error (deallocation): a failure is
/// reported as unraisable.
template <class Body>
void boundary_guard_void(Body&& body, PyObject* context) noexcept {
  detail::Attachment attached;
  Fallible<Done> outcome = detail::run_caught<Done>(body);
  try {
    if (outcome.ok()) return;
    raise_pending_error(std::move(outcome).take_error());
    write_unraisable(context);
  } catch (...) {
    detail::uncaught_panic();
  }
}

}  // namespace morvanel::python
