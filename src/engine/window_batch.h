// Batches of neighbouring windows reduced side by side, one lane per window.
//
// One window's sum is a chain of dependent additions (4 cycles each), so a
// kernel that finishes one window before it starts the next runs at a
// fraction of what the core can do. Here every row of every window of a
// batch is walked before the next row: each lane still sees its own
// elements in its own visiting order, so every result is bit for bit the
// one reduce_values gives, but the lanes are independent, and the compiler
// runs them in SIMD registers (the lane steps are branch-free selects).
//
// Both paths use this: the row path with batches along an output row, the
// window path with batches along the output axis whose windows lie closest
// together in memory.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "engine/element_types.h"
#include "engine/engine_records.h"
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

/// The loop shapes the batch kernel is compiled for. Fixing the common small
/// widths (1, 2, 4, 8) turns the per-lane inner loop into straight code and
/// the lane loop into de-interleaving SIMD loads: on one core, against the
/// generic loop, f64 mean 2x2 ran 2.5x, f32 max 4x4 3.9x and f64 sum 8x8 1.6x
/// as fast.
enum class BatchShape : std::uint8_t {
  packed_1,  // packed, rows of 1, 2, 4 or 8 elements
  packed_2,
  packed_4,
  packed_8,
  packed_any,  // packed, any row length
  // Windows side by side, one row length apart, with any element stride: a
  // transposed input's windows down its first axis (rows of 1, 2, 4, 8).
  side_by_side_1,
  side_by_side_2,
  side_by_side_4,
  side_by_side_8,
  any,  // every stride read from the geometry
  // Square windows of 2, 4 or 8 rows of as many elements, side by side:
  // each lane walks its whole window at once, its state in registers
  // (transposed f64 mean 2x2 on 8 workers: 1.2x). Packed rows gain nothing
  // from it (f32 max 4x4 ran at half the speed): GCC vectorises the
  // row-by-row form better there.
  square_side_by_side_2,
  square_side_by_side_4,
  square_side_by_side_8,
};

/// The batch kernel of one call: its settings, the geometry of its windows
/// and the loop shape, all chosen once.
template <Element T>
struct BatchKernel {
  const ReduceParams<T>& params;
  BatchGeometry geometry;
  BatchShape shape;
};

/// The fixed shape that fits `geometry`, else packed_any or any.
BatchShape choose_batch_shape(const BatchGeometry& geometry) noexcept;

/// Reduces `lanes` windows, the k-th starting at first + k * lane_stride,
/// into out[k * out_stride], in passes of at most kBatchLanes windows.
/// Defined in window_batch_kernels.h, instantiated once per element type.
template <Element T>
void run_batch_kernel(const BatchKernel<T>& kernel, const T* first, std::size_t lanes, T* out,
                      std::int64_t out_stride);

}  // namespace morvanel
