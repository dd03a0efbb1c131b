// Reading the fields of a NumPy array object.
#pragma once

#include <span>

#include "numpy/numpy_abi.h"
#include "python/capi.h"

namespace morvanel::numpy {

/// The array's fields; `array` must be a NumPy array or a subclass instance.
inline const abi::ArrayObjectFields& array_fields(PyObject* array) noexcept {
  return *reinterpret_cast<const abi::ArrayObjectFields*>(array);
}

inline int array_ndim(PyObject* array) noexcept {
  return array_fields(array).nd;
}

inline char* array_data(PyObject* array) noexcept {
  return array_fields(array).data;
}

/// The array's shape, one length per axis.
inline std::span<const abi::npy_intp> array_shape(PyObject* array) noexcept {
  const abi::ArrayObjectFields& fields = array_fields(array);
  return {fields.dimensions, static_cast<std::size_t>(fields.nd)};
}

/// The array's strides in bytes, one per axis.
inline std::span<const abi::npy_intp> array_byte_strides(PyObject* array) noexcept {
  const abi::ArrayObjectFields& fields = array_fields(array);
  return {fields.strides, static_cast<std::size_t>(fields.nd)};
}

/// The array's base object (borrowed, may be null).
inline PyObject* array_base(PyObject* array) noexcept {
  return array_fields(array).base;
}

/// The array's descriptor (borrowed).
inline PyObject* array_descr(PyObject* array) noexcept {
  return array_fields(array).descr;
}

}  // namespace morvanel::numpy
