// StridedView: a read-only n-dimensional view of memory it does not own.
#pragma once

#include <cstdint>
#include <optional>

#include "ndview/axis_list.h"

namespace morvanel {

/// Element (i0, ..., ik) lies at `data + i0 * strides[0] + ... + ik * strides[k]`.
/// Strides count elements, not bytes, and may be negative or zero; `data`
/// addresses the element whose index is 0 on every axis, which is not the
/// lowest address when a stride is negative. The logical order of the
/// elements is the row-major order of their indices, whatever the strides.
template <class T>
struct StridedView {
  const T* data = nullptr;
  Shape shape;
  Strides strides;

  std::size_t ndim() const noexcept { return shape.size(); }
};

/// The writable counterpart of StridedView, for a result being filled.
template <class T>
struct MutableStridedView {
  T* data = nullptr;
  Shape shape;
  Strides strides;

  std::size_t ndim() const noexcept { return shape.size(); }
};

/// Product of a shape's lengths, or nothing when it overflows 64 bits.
inline std::optional<std::uint64_t> checked_element_count(const Shape& shape) noexcept {
  if (has_zero_length_axis(shape)) return 0;
  std::uint64_t count = 1;
  for (std::uint64_t length : shape) {
    if (__builtin_mul_overflow(count, length, &count)) return std::nullopt;
  }
  return count;
}

/// Product of a shape's lengths (1 for no axes).
inline std::uint64_t element_count(const Shape& shape) noexcept {
  std::uint64_t count = 1;
  for (std::uint64_t length : shape)
    count *= length;
  return count;
}

/// Element strides of a C-order array of `shape`: 1 for the last axis, each
/// earlier axis the product of the later lengths; all 0 when any length is 0.
inline Strides c_order_strides(const Shape& shape) {
  Strides strides = Strides::filled(shape.size(), 0);
  if (has_zero_length_axis(shape)) return strides;
  std::int64_t step = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = step;
    step *= static_cast<std::int64_t>(shape[i]);
  }
  return strides;
}

/// C-contiguous in the sense that matters for walking: from the last axis to
/// the first, every axis longer than 1 has a stride equal to the product of
/// the later lengths. Axes of length 1 never break contiguity; an empty view
/// counts as contiguous.
template <class T>
bool is_c_contiguous(const StridedView<T>& view) noexcept {
  if (has_zero_length_axis(view.shape)) return true;
  std::uint64_t expected = 1;
  for (std::size_t i = view.shape.size(); i-- > 0;) {
    const std::uint64_t length = view.shape[i];
    if (length == 1) continue;
    if (view.strides[i] != static_cast<std::int64_t>(expected)) return false;
    expected *= length;
  }
  return true;
}

}  // namespace morvanel
