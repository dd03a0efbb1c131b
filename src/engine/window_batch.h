// Batches of neighbouring windows reduced side by side, one lane per window.
//
// One window's sum is a chain of dependent additions (4 cycles of latency
// each, with two additions per cycle to be had), so a kernel that finishes
// one window before it starts the next runs at a fraction of what the core
// can do. Here every row of every window of a batch is walked before the
// next row: each lane still sees its own elements in its own visiting
// order, so every result is bit for bit the one reduce_values gives, but the
// lanes are independent, and the compiler runs them in SIMD registers (the
// lane steps are branch-free selects).
//
// A call's kernel is chosen once: its lane by select_lane (reducer.h), its
// loop shape by choose_batch_shape from the table kBatchShapes below. Both
// paths use it: the row path with batches along an output row, the window
// path with batches along the output axis whose windows lie closest
// together in memory.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <type_traits>

#include "engine/element_values.h"
#include "engine/reduce_request.h"
#include "engine/reducer.h"
#include "ndview/axis_list.h"

namespace morvanel {

/// Windows per pass. Their lane states (16 bytes each for mean) stay in L1,
/// and the rows of a pass are long enough for the hardware prefetcher.
inline constexpr std::size_t kBatchLanes = 256;

/// Where the windows of a batch lie. Window k starts at first + k *
/// lane_stride. A window is walked as rows: its axes before the last, in
/// row-major order (`outer_extent` and `outer_stride`, outermost first, axes
/// of extent 1 left out), then `row_length` elements `element_stride` apart
/// along its last axis.
struct BatchGeometry {
  std::int64_t lane_stride = 0;
  std::uint64_t row_length = 1;
  std::int64_t element_stride = 1;
  std::size_t outer_axes = 0;
  std::array<std::uint64_t, kMaxAxes - 1> outer_extent{};
  std::array<std::int64_t, kMaxAxes - 1> outer_stride{};
  std::uint64_t window_size = 1;

  /// Rows of consecutive elements and windows side by side along them, as on
  /// the row path: then the lanes of a batch read one contiguous stretch.
  bool packed() const noexcept {
    return element_stride == 1 && lane_stride == static_cast<std::int64_t>(row_length);
  }

  /// Adds an axis before the window's last one (in order, outermost first).
  void add_outer_axis(std::uint64_t extent, std::int64_t stride) noexcept {
    if (extent == 1) return;
    outer_extent[outer_axes] = extent;
    outer_stride[outer_axes] = stride;
    ++outer_axes;
  }
};

/// The loop shapes of the batch kernel, in the order in which
/// choose_batch_shape tries them (kBatchShapes describes each).
enum class BatchShape : std::uint8_t {
  packed_1,
  packed_2,
  packed_4,
  packed_8,
  square_side_by_side_2,
  square_side_by_side_4,
  square_side_by_side_8,
  side_by_side_2,
  side_by_side_4,
  side_by_side_8,
  any,
};

/// A set of lane kinds, one bit per LaneKind.
using LaneSet = std::uint32_t;

constexpr LaneSet lane_bit(LaneKind kind) noexcept {
  return LaneSet{1} << static_cast<unsigned>(kind);
}

/// What a shape fixes at compile time, and for which lanes it is compiled.
///
/// A fixed row length (1, 2, 4 or 8) turns each lane's walk along a window
/// row into straight code and, with the windows side by side (the lane
/// stride equal to the row length), the loop over the lanes into
/// de-interleaving SIMD loads; a unit element stride makes those loads
/// contiguous. Whole windows: each lane walks its whole square window at
/// once, its state in registers, instead of storing and loading the states
/// of all lanes between window rows; that pays where the rows are far apart
/// in memory (a transposed input), while GCC vectorises the row-by-row form
/// of contiguous rows better.
///
/// Each loop is compiled for every element type and both SIMD targets, so
/// the table holds only the shapes and lanes that were measured to pay
/// (bench/batch_shapes.cpp times each against `any`): a lane whose shape is
/// not compiled for it runs the `any` loop, which reads every stride from
/// the geometry and gives the same values. Left out as not paying: packed
/// rows of any other length (no faster than `any`), the u64-counted sum
/// (only windows of more than 2^53 elements take it, which only a broadcast
/// view has), and the f64-counted sum over whole 8 x 8 windows. There is no
/// side-by-side row of 1: a row of one element is a window of one element,
/// whose element stride is 1, so packed_1 takes it.
struct BatchLoop {
  BatchShape shape;
  std::uint64_t row_length;  // 0: any, read from the geometry
  bool unit_elements;        // element stride 1, else read from the geometry
  bool whole_windows;        // row_length rows of row_length elements
  LaneSet lanes;             // the lanes compiled for this shape
};

namespace detail {
inline constexpr LaneSet kAllLanes = (LaneSet{1} << kLaneKinds) - 1;
inline constexpr LaneSet kFixedShapeLanes = kAllLanes & ~lane_bit(LaneKind::f64_sum_counted);
}  // namespace detail

inline constexpr BatchLoop kBatchShapes[] = {
    {BatchShape::packed_1, 1, true, false, detail::kFixedShapeLanes},
    {BatchShape::packed_2, 2, true, false, detail::kFixedShapeLanes},
    {BatchShape::packed_4, 4, true, false, detail::kFixedShapeLanes},
    {BatchShape::packed_8, 8, true, false, detail::kFixedShapeLanes},
    {BatchShape::square_side_by_side_2, 2, false, true, detail::kFixedShapeLanes},
    {BatchShape::square_side_by_side_4, 4, false, true, detail::kFixedShapeLanes},
    {BatchShape::square_side_by_side_8, 8, false, true,
     detail::kFixedShapeLanes & ~lane_bit(LaneKind::f64_sum_f64_counted)},
    {BatchShape::side_by_side_2, 2, false, false, detail::kFixedShapeLanes},
    {BatchShape::side_by_side_4, 4, false, false, detail::kFixedShapeLanes},
    {BatchShape::side_by_side_8, 8, false, false, detail::kFixedShapeLanes},
    {BatchShape::any, 0, false, false, detail::kAllLanes},
};
inline constexpr std::size_t kBatchShapeCount = std::size(kBatchShapes);

constexpr const BatchLoop& batch_loop(BatchShape shape) noexcept {
  return kBatchShapes[static_cast<std::size_t>(shape)];
}

static_assert(
    [] {
      for (std::size_t i = 0; i < kBatchShapeCount; ++i) {
        const BatchLoop& loop = kBatchShapes[i];
        if (static_cast<std::size_t>(loop.shape) != i) return false;
        if ((loop.row_length == 0) != (loop.shape == BatchShape::any)) return false;
        if (loop.whole_windows && (loop.unit_elements || loop.row_length < 2)) return false;
      }
      const BatchLoop& last = kBatchShapes[kBatchShapeCount - 1];
      return last.shape == BatchShape::any && last.lanes == detail::kAllLanes;
    }(),
    "kBatchShapes lists the shapes in their order and ends with `any`, compiled for every lane");

/// Whether a shape's loop walks the windows of `geometry`: `any` walks
/// every geometry; a fixed shape needs windows side by side with rows of its
/// length, and its element stride or its square.
inline bool fits(const BatchLoop& loop, const BatchGeometry& geometry) noexcept {
  if (loop.row_length == 0) return true;
  if (geometry.row_length != loop.row_length ||
      geometry.lane_stride != static_cast<std::int64_t>(loop.row_length)) {
    return false;
  }
  if (loop.unit_elements) return geometry.packed();
  return !loop.whole_windows ||
         (geometry.outer_axes == 1 && geometry.outer_extent[0] == loop.row_length);
}

/// The shape a lane of kind `kind` runs where choose_batch_shape gave
/// `shape`: that one if it is compiled for the lane, else `any`.
constexpr BatchShape compiled_shape(LaneKind kind, BatchShape shape) noexcept {
  return (batch_loop(shape).lanes & lane_bit(kind)) != 0 ? shape : BatchShape::any;
}

/// The batch kernel of one call: its settings, the geometry of its windows
/// and the loop shape, all chosen once.
template <Element T>
struct BatchKernel {
  const ReduceParams<T>& params;
  BatchGeometry geometry;
  BatchShape shape;
};

/// The first shape of kBatchShapes that fits `geometry`.
BatchShape choose_batch_shape(const BatchGeometry& geometry) noexcept;

/// Reduces `lanes` windows, the k-th starting at first + k * lane_stride,
/// into out[k * out_stride], in passes of at most kBatchLanes windows.
/// Defined in window_batch_kernels.h, instantiated once per element type.
template <Element T>
void run_batch_kernel(const BatchKernel<T>& kernel, const T* first, std::size_t lanes, T* out,
                      std::int64_t out_stride);

}  // namespace morvanel
