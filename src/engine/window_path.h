// The window path: the general way of reducing any strided input, one output
// element per kernel call. It is also the engine's reference: the row path
// must give exactly its values.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/element_types.h"
#include "engine/engine_records.h"
#include "ndview/strided_view.h"

namespace morvanel {

/// A zero-filled C-order result of `out_shape`, from one zero-filling
/// allocation. An element count beyond the signed 64-bit range is a broken
/// invariant; a refused allocation throws ResultAllocationRefused.
template <Element T>
ResultArray<T> zeros_array(const Shape& out_shape);

/// The input cut into whole, non-overlapping windows. The window at grid
/// index J is the view of shape `window_extent` and strides `window_strides`
/// whose first element lies at origin + sum of J[k] * grid_strides[k].
/// Elements past the last whole window of an axis belong to no window.
template <Element T>
struct WindowGrid {
  const T* origin = nullptr;
  Shape grid_shape;
  Strides grid_strides;
  Shape window_extent;
  Strides window_strides;
};

/// Reads no element.
template <Element T>
WindowGrid<T> split_into_windows(const StridedView<T>& input, const Shape& window);

/// One output element and the window that fills it.
template <Element T>
struct WindowTask {
  T* output = nullptr;
  Shape window_shape;
  Strides window_strides;
  const T* window = nullptr;
};

/// Reduces the task's window and stores the value in its one output element.
template <Element T>
void reduce_window(const ReduceMethod& method, const std::optional<T>& fill_value,
                   const bool& skipna, WindowTask<T> task);

/// Runs reduce_window once for every (output element, window) pair, on the
/// pool unless there is a single pair; returns when all have run.
template <Element T>
void pool_for_each_window(const MutableStridedView<T>& output, const WindowGrid<T>& grid,
                          const ReduceMethod& method, const std::optional<T>& fill_value,
                          const bool& skipna);

/// The whole path: allocate, cut, pair, reduce. Every axis of `input` has at
/// least one element.
template <Element T>
ResultArray<T> reduce_window_path(const StridedView<T>& input, const Shape& out_shape,
                                  const Shape& window, const ReduceParams<T>& params);

/// Consecutive elements of a C-contiguous window.
template <Element T>
class LinearElements {
 public:
  LinearElements(const T* first, std::uint64_t count) noexcept
      : next_(first), end_(first + count) {}

  bool next(T& x) noexcept {
    if (next_ == end_) return false;
    x = *next_++;
    return true;
  }

 private:
  const T* next_;
  const T* end_;
};

/// Any window, walked by a multi-index in logical row-major order, whatever
/// the memory order (transposed, negative or zero strides).
template <Element T>
class MultiIndexElements {
 public:
  explicit MultiIndexElements(const StridedView<T>& window) noexcept
      : data_(window.data),
        shape_(window.shape),
        strides_(window.strides),
        index_(Shape::filled(window.ndim(), 0)),
        done_(element_count(window.shape) == 0) {}

  bool next(T& x) noexcept {
    if (done_) return false;
    x = data_[offset_];
    // Step the last axis; an axis that reaches its length wraps and carries.
    for (std::size_t k = shape_.size(); k-- > 0;) {
      if (++index_[k] < shape_[k]) {
        offset_ += strides_[k];
        return true;
      }
      index_[k] = 0;
      offset_ -= static_cast<std::int64_t>(shape_[k] - 1) * strides_[k];
    }
    done_ = true;
    return true;
  }

 private:
  const T* data_;
  Shape shape_;
  Strides strides_;
  Shape index_;
  std::int64_t offset_ = 0;
  bool done_;
};

/// Calls `consume(cursor)` with a forward cursor over the window's elements
/// in visiting order: linear for a C-contiguous window, by multi-index
/// otherwise. Choosing once per window keeps the per-element step free of
/// the choice.
template <Element T, class Consume>
decltype(auto) window_elements(const StridedView<T>& window, Consume&& consume) {
  if (is_c_contiguous(window)) {
    return consume(LinearElements<T>(window.data, element_count(window.shape)));
  }
  return consume(MultiIndexElements<T>(window));
}

}  // namespace morvanel
