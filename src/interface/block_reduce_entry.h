// The block_reduce entry: the C function behind the Python function.
#pragma once

#include "python/argument_binding.h"
#include "python/capi.h"

namespace morvanel::interface {

/// block_reduce(a, stride, method, fill_value=None, skipna=True): every
/// parameter by position or keyword, the first three required.
extern const python::ArgumentDescriptor BLOCK_REDUCE_ARGUMENTS;

/// The fast-call entry (METH_FASTCALL | METH_KEYWORDS | METH_STATIC, so
/// `self` is always null and never read): binds, converts in the order a,
/// stride, method, fill_value, skipna, and dispatches. Returns a new
/// reference, or null with the error set.
PyObject* block_reduce_entry(PyObject* self, PyObject* const* args, Py_ssize_t positional_count,
                             PyObject* keyword_names) noexcept;

}  // namespace morvanel::interface
