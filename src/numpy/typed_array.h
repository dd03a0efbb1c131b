// An array known to hold elements of one element type.
#pragma once

#include "numpy/array_fields.h"
#include "numpy/descriptor.h"
#include "numpy/numpy_api.h"
#include "python/fallible.h"
#include "python/pending_error.h"
#include "vocabulary/element_type.h"

namespace morvanel::numpy {

/// A NumPy array (or subclass instance) whose descriptor is equivalent to
/// that of T; borrowed.
template <Element T>
struct TypedArray {
  PyObject* object;
};

/// `object` as an array of T, or the cast error naming 'ndarray'.
template <Element T>
python::Fallible<TypedArray<T>> downcast_typed_array(PyObject* object) {
  if (is_ndarray(object)) {
    python::OwnedRef wanted = element_descr(numpy_type_number<T>);
    if (descr_equivalent(array_descr(object), wanted.get())) return TypedArray<T>{object};
  }
  return python::PendingError::cast(object, reinterpret_cast<PyObject*>(array_type()));
}

}  // namespace morvanel::numpy
