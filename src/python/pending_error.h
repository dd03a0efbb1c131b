// PendingError: a Python exception on its way out, built only when it is
// raised, and the routines that take errors from the interpreter and give
// them back.
#pragma once

#include <string>
#include <utility>

#include "python/capi.h"
#include "python/owned_ref.h"

namespace morvanel::python {

class PendingError {
 public:
  /// A lazily built exception: `type` (a process-lifetime exception type such
  /// as PyExc_TypeError, borrowed) with `message` as its one argument.
  static PendingError lazy(PyObject* type, std::string message);
  /// A lazily built PanicException carrying `message`.
  static PendingError panic(std::string message);
  /// The TypeError for an object of the wrong Python type:
  /// "'{qualname}' object is not an instance of '{target}'", or
  /// "'None' is not an instance of '{target}'". Holds new references to both
  /// until the message is formed, when the exception is made.
  static PendingError cast(PyObject* object, PyObject* target_type);
  /// An exception object already fetched from the interpreter.
  static PendingError fetched(OwnedRef exception);

  PendingError(PendingError&&) noexcept = default;
  PendingError& operator=(PendingError&&) noexcept = default;

  /// Makes the exception object (if it was lazily built) and hands it over.
  OwnedRef into_exception() &&;

 private:
  enum class Kind { lazy, panic, cast, fetched };
  PendingError(Kind kind) : kind_(kind) {}

  friend void raise_pending_error(PendingError error);

  Kind kind_;
  PyObject* type_ = nullptr;  // lazy: borrowed process-lifetime type
  std::string message_;       // lazy, panic
  OwnedRef object_;           // cast: the refused object; fetched: the exception
  OwnedRef target_;           // cast: the target type
};

/// Sets the interpreter's error indicator from `error`.
void raise_pending_error(PendingError error);

/// Takes the pending Python exception (SystemError "attempted to fetch
/// exception but none was set" when there is none). A PanicException coming
/// back from Python code is not an error of the call but a fatal error being
/// resumed: it is printed with its traceback and thrown as FatalError.
PendingError fetch_error();

/// PendingError::cast under the name the conversions use; `target` is the
/// type the object should have been an instance of.
inline PendingError cast_error(PyObject* object, PyTypeObject* target) {
  return PendingError::cast(object, reinterpret_cast<PyObject*>(target));
}

/// Renders an error as "{type}: {message}" for the text of a fatal error
/// that reports it; the error is consumed.
std::string describe_error(PendingError error);

}  // namespace morvanel::python
