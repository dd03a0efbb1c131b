// NumPy's C API, reached only through the table of its array-API capsule.
#pragma once

#include <bit>
#include <cstddef>
#include <string>

#include "python/capi.h"

namespace morvanel::numpy {

/// NumPy's C-API function table, located once per process on first use:
/// "numpy._core" from NumPy 2 on, "numpy.core" before, then the `_ARRAY_API`
/// capsule of its `multiarray` module. A failed load is the fatal error
/// "Failed to access NumPy array API capsule: ..." and is tried again by the
/// next call. Called with the interpreter lock held.
void* const* load_numpy_api();

/// The name of NumPy's core module, "numpy._core" or "numpy.core"; loads the
/// table if need be.
const std::string& numpy_core_module();

/// NumPy's array type (slot 2 of the table); loads the table if need be.
PyTypeObject* array_type();

/// True when the type of `object` is NumPy's array type or a subtype of it.
bool is_ndarray(PyObject* object);

/// The function in `slot` of the table, as a pointer of type `Function`.
template <class Function>
Function api_function(std::size_t slot) {
  return std::bit_cast<Function>(load_numpy_api()[slot]);
}

}  // namespace morvanel::numpy
