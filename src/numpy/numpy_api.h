// NumPy's C API, reached only through the table of its array-API capsule.
#pragma once

#include "python/capi.h"

namespace morvanel::numpy {

/// NumPy's C-API function table, located once per process on first use:
/// "numpy._core" from NumPy 2 on, "numpy.core" before, then the `_ARRAY_API`
/// capsule of its `multiarray` module. A failed load is the fatal error
/// "Failed to access NumPy array API capsule: ..." and is tried again by the
/// next call. Called with the interpreter lock held.
void* const* load_numpy_api();

/// NumPy's array type (slot 2 of the table); loads the table if need be.
PyTypeObject* array_type();

/// True when the type of `object` is NumPy's array type or a subtype of it.
bool is_ndarray(PyObject* object);

}  // namespace morvanel::numpy
