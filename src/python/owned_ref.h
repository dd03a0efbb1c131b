// OwnedRef: an owned strong reference to a Python object. Its release goes
// through the attachment count (attachment.h), so an OwnedRef may be dropped
// on a thread that does not hold the interpreter lock.
#pragma once

#include <utility>

#include "python/attachment.h"
#include "python/capi.h"

namespace morvanel::python {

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
