// The window path: the general way of reducing any strided input (transposed,
// reversed, stepped, broadcast), in batches of neighbouring windows. It gives
// exactly the row path's values: both hand each window's elements, in its
// visiting order, to the same lane arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "engine/reduce_request.h"
#include "engine/result_array.h"
#include "ndview/strided_view.h"
#include "vocabulary/element_type.h"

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

/// A box of (output element, window) pairs, the unit the pool splits: its
/// first output element, its first window and its extent per axis. The
/// strides come from the result view and the grid, which outlive every piece.
///
/// A piece is split only while it holds at least twice `min_pairs` pairs,
/// and then on its first axis of more than one unit, at half its units
/// rounded down. Along `lane_axis`, the axis the batches run along, a unit is
/// `lane_unit` lanes (the last one may be short); elsewhere it is one index.
/// The halves need not be equal, so a half may hold fewer than `min_pairs`:
/// 3 x 600 pairs with `min_pairs` 800 split into 600 and 1200, and neither
/// splits again. A window is never cut: the smallest piece is one pair.
template <Element T>
struct WindowPiece {
  const MutableStridedView<T>* result;
  const WindowGrid<T>* grid;
  T* first_output;
  const T* first_window;
  Shape extent;
  std::uint64_t min_pairs;
  std::size_t lane_axis;
  std::uint64_t lane_unit;
  /// An axis whose lanes the batches take whole (the channels folded into
  /// the lanes of a channels-last image), never cut; kMaxAxes for none.
  std::size_t folded_axis = kMaxAxes;

  std::uint64_t units(std::size_t axis) const noexcept {
    if (axis == folded_axis) return 1;
    const std::uint64_t unit = axis == lane_axis ? lane_unit : 1;
    return (extent[axis] + unit - 1) / unit;
  }

  bool can_split() const noexcept {
    bool longer_axis = false;
    for (std::size_t k = 0; k < extent.size(); ++k) {
      longer_axis |= units(k) > 1;
    }
    return longer_axis && element_count(extent) / 2 >= min_pairs;
  }

  // Halves the first axis of more than one unit, the lower indices going
  // first.
  std::pair<WindowPiece, WindowPiece> split() const noexcept {
    std::size_t axis = 0;
    while (units(axis) <= 1)
      ++axis;
    const std::uint64_t half = units(axis) / 2 * (axis == lane_axis ? lane_unit : 1);
    WindowPiece first = *this;
    WindowPiece second = *this;
    first.extent[axis] = half;
    second.extent[axis] = extent[axis] - half;
    const auto step = static_cast<std::int64_t>(half);
    second.first_output += step * result->strides[axis];
    second.first_window += step * grid->grid_strides[axis];
    return {first, second};
  }
};

/// All pairs of a call as one piece, with the call's cutting rules: the lane
/// axis is the output axis whose neighbouring windows lie closest together
/// in memory among those long enough to fill a batch, a channels-last axis
/// after it is folded into its lanes, and pieces are cut by the input they
/// read (piece_size.h).
/// `read_per_window`: the elements a window's reduction reads (all of them,
/// but one for nearest); 0 for all.
template <Element T>
WindowPiece<T> whole_window_piece(const MutableStridedView<T>& output, const WindowGrid<T>& grid,
                                  std::uint64_t read_per_window = 0);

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
