// Zero-copy strided views of NumPy arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ndview/strided_view.h"
#include "numpy/array_fields.h"
#include "numpy/shared_borrow.h"
#include "numpy/typed_array.h"
#include "vocabulary/element_type.h"

namespace morvanel::numpy {

/// Why the array cannot be read as whole, aligned elements of T: a byte
/// stride of an axis longer than 1 that is not a multiple of the element
/// size (a field of a packed structured array, stride tricks), or a data
/// pointer not aligned for T. Nothing when it can be viewed. An array
/// without elements is never refused: nothing of it is read.
template <Element T>
std::optional<std::string> element_layout_refusal(TypedArray<T> array) {
  const auto shape = array_shape(array.object);
  const auto strides = array_byte_strides(array.object);
  if (has_zero_length_axis(shape)) return std::nullopt;
  const std::string name(ElementTraits<T>::name);
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    if (shape[axis] > 1 && strides[axis] % static_cast<abi::npy_intp>(sizeof(T)) != 0) {
      return "array stride of " + std::to_string(strides[axis]) + " bytes on axis " +
             std::to_string(axis) + " is not a multiple of the " + std::to_string(sizeof(T)) +
             "-byte size of its " + name +
             " elements; pass numpy.ascontiguousarray(a), a contiguous copy, instead";
    }
  }
  if (reinterpret_cast<std::uintptr_t>(array_data(array.object)) % alignof(T) != 0) {
    return "array data is not aligned for its " + name +
           " elements; pass an aligned copy such as numpy.array(a) instead "
           "(numpy.ascontiguousarray(a) copies only an array that is not C-contiguous)";
  }
  return std::nullopt;
}

/// A view over the borrowed array's memory, nothing copied: its shape, its
/// data pointer, and its byte strides in elements, signed, so that reversed
/// axes keep their direction. The array has passed
/// `element_layout_refusal`, so every division is exact where it matters
/// (an axis of length 1 is never stepped along).
template <Element T>
StridedView<T> view_array(const SharedBorrow<T>& borrow) {
  PyObject* array = borrow.array().object;
  const auto shape = array_shape(array);
  const auto strides = array_byte_strides(array);
  StridedView<T> view;
  view.data = reinterpret_cast<const T*>(array_data(array));
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    view.shape.push_back(static_cast<std::uint64_t>(shape[axis]));
    view.strides.push_back(
        static_cast<std::int64_t>(strides[axis] / static_cast<abi::npy_intp>(sizeof(T))));
  }
  return view;
}

}  // namespace morvanel::numpy
