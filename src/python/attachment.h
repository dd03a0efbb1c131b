// The attachment count of a thread and the deferred reference decrements.
//
// A thread's attachment count is the number of guarded entries active on
// it: positive while it holds the interpreter lock through the module, 0
// while the engine runs with the lock released, negative inside sections
// where entering the interpreter is forbidden. A reference released while
// the count is 0 or less is not released on the spot but put on a
// process-wide list, applied the next time a thread attaches.
#pragma once

#include <utility>

#include "python/capi.h"

namespace morvanel::python {

/// The calling thread's attachment count.
long& attachment_count() noexcept;

/// Releases a strong reference now when the thread is attached, else defers it.
void release_reference(PyObject* object) noexcept;

/// Applies the deferred releases, if the list was ever created. The caller
/// holds the interpreter lock.
void apply_pending_releases() noexcept;

/// An owned strong reference, released (or deferred) on destruction.
class OwnedRef {
 public:
  OwnedRef() = default;
  /// Takes over a new reference (which may be null).
  static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
  /// Takes a new reference to a borrowed object.
  static OwnedRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return OwnedRef(object);
  }
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  ~OwnedRef() { reset(); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  /// Gives up ownership without releasing.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset(PyObject* object = nullptr) noexcept {
    PyObject* old = std::exchange(object_, object);
    if (old != nullptr) release_reference(old);
  }

 private:
  explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace morvanel::python
