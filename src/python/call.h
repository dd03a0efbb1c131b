// Calls into the interpreter that may run Python code, which may give up the
// interpreter lock and take it again: no unwinding may pass them (see
// interpreter_exit.h).
#pragma once

#include <utility>

#include "python/capi.h"
#include "python/fallible.h"
#include "python/owned_ref.h"
#include "python/pending_error.h"

namespace morvanel::python {

/// Runs `call`, a call into the interpreter that may run Python code (and so
/// give up the lock and take it again), where no unwinding can pass.
template <class Call>
decltype(auto) into_python(Call&& call) noexcept {
  return std::forward<Call>(call)();
}

/// PyErr_WriteUnraisable(context), which runs Python code (sys.unraisablehook).
inline void write_unraisable(PyObject* context) noexcept {
  into_python([&] { PyErr_WriteUnraisable(context); });
}

/// Calls into Python (see into_python) and takes the new reference it
/// returns, or the error it set.
template <class Call>
Fallible<OwnedRef> checked_call(Call&& call) {
  PyObject* result = into_python(std::forward<Call>(call));
  if (result == nullptr) return fetch_error();
  return OwnedRef::steal(result);
}

}  // namespace morvanel::python
