// Batches of neighbouring windows reduced side by side, one SIMD lane per
// window.
//
// One window's sum is a chain of dependent additions, so a kernel that
// finishes one window before it starts the next runs at a fraction of what
// the core can do. The kernels here run many windows at once, each lane
// still seeing its own elements in its own visiting order where the
// arithmetic depends on it, so every result is bit for bit the one
// reduce_values gives.
//
// Both paths describe a batch the same way (BatchGeometry): lane m is
// window m of the batch; the window's axes are listed in visiting order.
// make_batch_kernel picks, once per call, the lane arithmetic (select_lane,
// reducer.h) and one of a few kernel families (BatchFamily) from the
// geometry's memory layout:
//
// - in_order: every lane walks its window's elements in visiting order,
//   from vectors of neighbouring lanes. The elements come straight from
//   memory where neighbouring lanes are neighbouring elements, and are
//   otherwise first copied lane-major into a small buffer in L1 ("staged").
//   The float and i64 sums take it always, as their f64 sums depend on the
//   order; so do max and min of the floats unless any_order may take them.
// - any_order: for arithmetic whose value does not depend on the order in
//   which the window's rows are combined: the exact integer sums, integer
//   max and min, and float max and min (whose first-of-equals rule only
//   needs rows, then neighbours, taken in order). The rows of a stretch of
//   memory are combined element by element into one accumulator row, then
//   each window's neighbours along the memory-adjacent axis. Plain
//   contiguous vector operations whatever the window's shape.
// - nearest: the first element of every window.
// - one_by_one: each window walked alone, for layouts the others cannot
//   read efficiently (a lane stride of 0, steps so large that neighbouring
//   windows share no cache line) and for windows too large for the exact
//   vector sums.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/reduce_request.h"
#include "engine/reducer.h"
#include "ndview/axis_list.h"

namespace morvanel {

/// Lanes per tile when the path walks several batches across the lanes'
/// axis (window_path.cpp): their outputs stay in cache until full.
inline constexpr std::size_t kBatchLanes = 256;

/// Where the windows of a batch lie. Lane m = j * grain + c (c < grain)
/// starts at first + j * lane_stride + c: with a grain of 1 the lanes are
/// lane_stride apart; a grain above 1 puts that many lanes side by side in
/// memory (the channels of a channels-last image, folded into the lanes).
/// The window's axes of extent above 1 are listed in visiting order,
/// outermost first.
struct BatchGeometry {
  std::int64_t lane_stride = 0;
  std::uint64_t grain = 1;
  std::size_t axes = 0;
  std::array<std::uint64_t, kMaxAxes> extent{};
  std::array<std::int64_t, kMaxAxes> stride{};
  std::uint64_t window_size = 1;

  /// Appends the window's next axis in visiting order; one of extent 1
  /// changes no offset and is left out.
  void add_axis(std::uint64_t axis_extent, std::int64_t axis_stride) noexcept {
    if (axis_extent == 1) return;
    extent[axes] = axis_extent;
    stride[axes] = axis_stride;
    ++axes;
  }
};

enum class BatchFamily : std::uint8_t { nearest, in_order, any_order, one_by_one };

/// What make_batch_kernel chose for a call.
struct BatchPlan {
  LaneKind kind = LaneKind::nearest;
  BatchFamily family = BatchFamily::one_by_one;
  /// The window axis along which neighbouring elements are neighbours in
  /// memory (the phase axis), or `geometry.axes` when there is none; the
  /// any_order family combines along it last.
  std::size_t phase_axis = 0;
  /// Lanes whose windows a few vector loads per row read whole: 1 where
  /// neighbouring lanes are neighbouring elements and there is no phase
  /// axis (a vector of lanes is one load at every position), or the phases
  /// (2, 4 or 8) of a phase axis of adjacent elements lying side by side
  /// with the next lane's (the row path's rows), read as that many vectors
  /// and split into the phases. 0: none.
  std::uint64_t packed = 0;
  /// Lanes side by side whose phase axis of adjacent elements is the
  /// window's last (3 x 3 and 16 x 16 windows of C-order rows), or its
  /// first with at most one block of phases and few rows (a transposed
  /// array's): the in_order kernels read each lane's rows and transpose
  /// blocks of them.
  bool transposed = false;
  /// The phase axis is the window's first of several.
  bool phases_outermost = false;
  /// The phase axis is the window's last, or there is none: taking each
  /// row's phases in turn is the visiting order.
  bool phases_innermost = false;
  /// Lanes not packed whose every unit of a vector lies within two windows
  /// of memory (a channels-last image's channels and pixels): the
  /// any_order kernels pick them from there by shuffles.
  bool picked = false;
  /// `packed` where the in_order kernels read packed lanes: the phases
  /// innermost and not `transposed`; else 0.
  std::uint64_t in_order_packed = 0;
};

/// The batch kernel of one call: its settings, the geometry of its windows
/// and what was chosen for them.
template <Element T>
struct BatchKernel {
  const ReduceParams<T>& params;
  BatchGeometry geometry;
  BatchPlan plan;
};

/// The plan for a call's settings and windows.
template <Element T>
BatchPlan plan_batches(const ReduceParams<T>& params, const BatchGeometry& geometry);

template <Element T>
BatchKernel<T> make_batch_kernel(const ReduceParams<T>& params, const BatchGeometry& geometry) {
  return BatchKernel<T>{params, geometry, plan_batches(params, geometry)};
}

/// Reduces `lanes` windows, lane m's into out[m * out_stride], with the
/// kernel's plan. Defined in batch_kernels-inl.h for each instruction set
/// and picked once per process (batch_dispatch.cpp).
template <Element T>
void run_batch_kernel(const BatchKernel<T>& kernel, const T* first, std::size_t lanes, T* out,
                      std::int64_t out_stride);

/// Whether run_batch_kernel uses the AVX2 kernels in this process.
bool batch_kernels_use_avx2() noexcept;

}  // namespace morvanel
