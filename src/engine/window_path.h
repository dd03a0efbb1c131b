// The window path: the general way of reducing any strided input (transposed,
// reversed, stepped, broadcast), in batches of neighbouring windows. It gives
// exactly the row path's values: both hand each window's elements, in its
// visiting order, to the same lane arithmetic.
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

/// Reduces every (output element, window) pair, in batches of neighbouring
/// windows (window_batch.h), on the pool unless there is a single pair;
/// returns when all have run.
template <Element T>
void pool_for_each_window(const MutableStridedView<T>& output, const WindowGrid<T>& grid,
                          const ReduceParams<T>& params);

/// The whole path: allocate, cut, pair, reduce. Every axis of `input` has at
/// least one element.
template <Element T>
ResultArray<T> reduce_window_path(const StridedView<T>& input, const Shape& out_shape,
                                  const Shape& window, const ReduceParams<T>& params);

}  // namespace morvanel
