// wrap_result_array: the engine's result buffer handed to NumPy as a new
// array, without a copy.
#pragma once

#include <cstddef>

#include "engine/result_array.h"
#include "ndview/axis_list.h"
#include "numpy/buffer_holder.h"
#include "numpy/descriptor.h"
#include "python/owned_ref.h"
#include "vocabulary/element_type.h"

namespace morvanel::numpy {

namespace detail {

/// The release function of result buffers of T: they come from the
/// engine's zero-filling allocation, and a capacity of 0 means there is no
/// buffer.
template <Element T>
void release_result_buffer(void* buffer, std::size_t /*length*/, std::size_t capacity) {
  if (capacity != 0) release_zeroed(static_cast<T*>(buffer), capacity);
}

/// A new array of `type_number` over `buffer` (taken over, null for an
/// empty result, freed with `release`), C order, with a BufferHolder as its
/// base.
python::OwnedRef wrap_buffer(int type_number, std::size_t element_size, std::size_t alignment,
                             ReleaseBuffer release, void* buffer, std::size_t length,
                             const Shape& shape, const Strides& element_strides);

}  // namespace detail

/// The result as a new, writeable `numpy.ndarray` of T whose data is the
/// result's own buffer, owned from now on by a BufferHolder set as the
/// array's base. Every failure is a fatal error after the buffer is freed.
template <Element T>
python::OwnedRef wrap_result_array(ResultArray<T> result) {
  const Shape shape = result.shape();
  const Strides strides = result.strides();
  const auto length = static_cast<std::size_t>(result.length());
  T* buffer = result.release();
  return detail::wrap_buffer(numpy_type_number<T>, sizeof(T), alignof(T),
                             &detail::release_result_buffer<T>, buffer, length, shape, strides);
}

}  // namespace morvanel::numpy
