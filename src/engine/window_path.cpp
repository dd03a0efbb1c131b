#include "engine/window_path.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "engine/piece_size.h"
#include "engine/result_array.h"
#include "engine/run_on_pool.h"
#include "engine/window_batch.h"
#include "pool/worker_pool.h"
#include "runtime/fatal_error.h"

namespace morvanel {
namespace {

std::uint64_t magnitude(std::int64_t x) noexcept {
  return x < 0 ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
}

/// Outputs along an axis that fill a batch well: with fewer, the axis
/// whose windows lie closest is taken as the lane axis only when no axis
/// has that many.
constexpr std::uint64_t kLongAxis = 16;

/// The output axis whose neighbouring windows lie closest together in
/// memory (for a transposed input the first axis, not the last), preferring
/// axes of at least kLongAxis outputs: batches run along it, so that a
/// batch reads short strides and a pass over it stays in cache.
template <Element T>
std::size_t lane_axis_of(const MutableStridedView<T>& output, const WindowGrid<T>& grid) {
  const std::size_t axes = output.ndim();
  std::size_t lane_axis = axes - 1;
  for (const std::uint64_t least : {kLongAxis, std::uint64_t{2}}) {
    std::uint64_t closest = UINT64_MAX;
    bool found = false;
    for (std::size_t k = 0; k < axes; ++k) {
      if (output.shape[k] < least) continue;
      const std::uint64_t distance = magnitude(grid.grid_strides[k]);
      if (distance <= closest) {  // ties go to the later axis, C order's choice
        closest = distance;
        lane_axis = k;
        found = true;
      }
    }
    if (found) break;
  }
  return lane_axis;
}

/// The channels of a channels-last image: the output axis after the lane
/// axis (the next one longer than 1), when its windows are single elements
/// next to each other in memory and its outputs follow each other in the
/// result, so that (lane, channel) pairs are one run of lanes and of
/// outputs. kMaxAxes when there is none.
template <Element T>
std::size_t folded_axis_of(const MutableStridedView<T>& output, const WindowGrid<T>& grid,
                           std::size_t lane_axis) {
  const std::size_t axes = output.ndim();
  std::size_t next = lane_axis + 1;
  while (next < axes && output.shape[next] == 1)
    ++next;
  if (next >= axes) return kMaxAxes;
  const std::uint64_t channels = output.shape[next];
  const bool folds = channels < kBatchLanes && grid.window_extent[next] == 1 &&
                     grid.window_strides[next] == 1 && output.strides[next] == 1 &&
                     output.strides[lane_axis] == static_cast<std::int64_t>(channels) &&
                     grid.grid_strides[lane_axis] >= static_cast<std::int64_t>(channels);
  return folds ? next : kMaxAxes;
}

/// Lanes per tile when the lane axis is not the last: 256 output rows' cache
/// lines (16 KiB) stay in L1 and their pages in the second-level TLB while
/// the tile is walked. Tiles of 512 and 1024 lanes were no faster on a
/// transposed f64 mean 2x2.
constexpr std::uint64_t kCrossTile = kBatchLanes;

/// How a call's windows are batched, fixed once per call.
struct WindowPlan {
  std::size_t lane_axis = 0;
  std::size_t folded_axis = kMaxAxes;
  BatchGeometry geometry;
  // Lanes per tile along the lane axis; the other axes are walked inside a
  // tile. Unless the lane axis is the output's last axis, one tile's outputs
  // are one per output row, and a short tile keeps those rows' cache lines
  // and pages in cache until they are full.
  std::uint64_t tile = 0;
};

template <Element T>
WindowPlan make_plan(const MutableStridedView<T>& output, const WindowGrid<T>& grid,
                     const WindowPiece<T>& whole) {
  WindowPlan plan;
  const std::size_t axes = output.ndim();
  plan.lane_axis = whole.lane_axis;
  plan.folded_axis = whole.folded_axis;
  const bool lanes_last = whole.lane_axis == axes - 1 || whole.folded_axis != kMaxAxes;
  plan.tile = lanes_last ? UINT64_MAX : kCrossTile;

  BatchGeometry& geometry = plan.geometry;
  geometry.lane_stride = grid.grid_strides[whole.lane_axis];
  if (whole.folded_axis != kMaxAxes) geometry.grain = output.shape[whole.folded_axis];
  for (std::size_t k = 0; k < axes; ++k) {
    geometry.add_axis(grid.window_extent[k], grid.window_strides[k]);
  }
  geometry.window_size = element_count(grid.window_extent);
  return plan;
}

/// Reduces a piece's pairs: tiles along the lane axis, in each tile the
/// other axes in row-major order, each index one batch along the lane axis
/// (with the folded axis, if any, inside its lanes). The order of the
/// writes does not matter: every output element is written once, by the
/// lane of its own window.
template <Element T>
void reduce_piece(const WindowPiece<T>& piece, const WindowPlan& plan,
                  const BatchKernel<T>& kernel) {
  if (element_count(piece.extent) == 0) return;
  const std::size_t lane_axis = plan.lane_axis;
  const Strides& out_strides = piece.result->strides;
  const Strides& grid_strides = piece.grid->grid_strides;
  // The axes other than the lane axis, walked by a multi-index.
  std::array<std::uint64_t, kMaxAxes> extent{};
  std::array<std::int64_t, kMaxAxes> out_step{};
  std::array<std::int64_t, kMaxAxes> window_step{};
  std::size_t others = 0;
  for (std::size_t k = 0; k < piece.extent.size(); ++k) {
    if (k == lane_axis || k == plan.folded_axis || piece.extent[k] == 1) continue;
    extent[others] = piece.extent[k];
    out_step[others] = out_strides[k];
    window_step[others] = grid_strides[k];
    ++others;
  }
  const std::uint64_t grain = plan.geometry.grain;
  const std::uint64_t lanes_total = piece.extent[lane_axis];
  const std::int64_t lane_out_stride =
      plan.folded_axis != kMaxAxes ? out_strides[plan.folded_axis] : out_strides[lane_axis];
  // Lanes off the output's last axis write one element per output row, a
  // result row apart: when that distance is a power of two the rows'
  // cache lines share a cache set, and a tile's writes evict each other.
  // So the batches of a line's worth of neighbouring outputs along the
  // last axis go to a buffer first, then row by row, a line each.
  constexpr std::uint64_t kLine = std::max<std::uint64_t>(1, 64 / sizeof(T));
  const bool gathered =
      others > 0 && out_step[others - 1] == 1 && lane_out_stride != 1 && extent[others - 1] >= 2;
  alignas(64) T buffer[kLine * kCrossTile];
  if (gathered) {
    // With whole lines written at once, the tiles need not stay in cache:
    // the lane axis is walked whole for each block, reading each row of
    // input from start to end (a transposed array's memory rows in turn).
    const std::size_t walked = others - 1;
    const std::uint64_t along = extent[others - 1];
    const std::int64_t along_step = window_step[others - 1];
    T* output = piece.first_output;
    const T* window = piece.first_window;
    std::array<std::uint64_t, kMaxAxes> index{};
    for (;;) {
      for (std::uint64_t j = 0; j < along; j += kLine) {
        const std::uint64_t block = std::min(kLine, along - j);
        for (std::uint64_t tile_start = 0; tile_start < lanes_total; tile_start += kCrossTile) {
          const std::uint64_t lanes = std::min(kCrossTile, lanes_total - tile_start);
          const auto start = static_cast<std::int64_t>(tile_start);
          const T* tile_window = window + start * grid_strides[lane_axis];
          for (std::uint64_t t = 0; t < block; ++t) {
            run_batch_kernel(kernel, tile_window + static_cast<std::int64_t>(j + t) * along_step,
                             static_cast<std::size_t>(lanes * grain), buffer + t * lanes, 1);
          }
          T* row = output + start * out_strides[lane_axis] + static_cast<std::int64_t>(j);
          for (std::uint64_t lane = 0; lane < lanes; ++lane) {
            for (std::uint64_t t = 0; t < block; ++t)
              row[static_cast<std::int64_t>(t)] = buffer[t * lanes + lane];
            row += lane_out_stride;
          }
        }
      }
      std::size_t axis = walked;
      for (; axis > 0; --axis) {
        const std::size_t k = axis - 1;
        output += out_step[k];
        window += window_step[k];
        if (++index[k] < extent[k]) break;
        const auto back = static_cast<std::int64_t>(index[k]);
        output -= back * out_step[k];
        window -= back * window_step[k];
        index[k] = 0;
      }
      if (axis == 0) return;
    }
  }
  for (std::uint64_t tile_start = 0; tile_start < lanes_total; tile_start += plan.tile) {
    const std::uint64_t lanes = std::min(plan.tile, lanes_total - tile_start);
    const auto start = static_cast<std::int64_t>(tile_start);
    T* output = piece.first_output + start * out_strides[lane_axis];
    const T* window = piece.first_window + start * grid_strides[lane_axis];
    std::array<std::uint64_t, kMaxAxes> index{};
    for (;;) {
      run_batch_kernel(kernel, window, static_cast<std::size_t>(lanes * grain), output,
                       lane_out_stride);
      std::size_t axis = others;
      for (; axis > 0; --axis) {
        const std::size_t k = axis - 1;
        output += out_step[k];
        window += window_step[k];
        if (++index[k] < extent[k]) break;
        const auto back = static_cast<std::int64_t>(index[k]);
        output -= back * out_step[k];
        window -= back * window_step[k];
        index[k] = 0;
      }
      if (axis == 0) break;
    }
  }
}

}  // namespace

template <Element T>
ResultArray<T> zeros_array(const Shape& out_shape) {
  const std::optional<std::uint64_t> count = result_element_count(out_shape);
  if (!count) [[unlikely]]
    fatal_error("result element count fits a signed 64-bit integer");
  return ResultArray<T>(allocate_zeroed<T>(*count), *count, out_shape);
}

template <Element T>
WindowGrid<T> split_into_windows(const StridedView<T>& input, const Shape& window) {
  check_invariant(window.size() == input.ndim(), "a window extent for every input axis");
  WindowGrid<T> grid;
  grid.origin = input.data;
  for (std::size_t k = 0; k < input.ndim(); ++k) {
    check_invariant(window[k] != 0, "window extents are at least 1");
    grid.grid_shape.push_back(input.shape[k] / window[k]);
    std::int64_t grid_stride = 0;
    if (__builtin_mul_overflow(input.strides[k], window[k], &grid_stride)) [[unlikely]] {
      fatal_error("window strides fit a signed 64-bit integer");
    }
    grid.grid_strides.push_back(grid_stride);
  }
  grid.window_extent = window;
  grid.window_strides = input.strides;
  return grid;
}

template <Element T>
WindowPiece<T> whole_window_piece(const MutableStridedView<T>& output, const WindowGrid<T>& grid,
                                  std::uint64_t read_per_window) {
  const std::size_t lane_axis = lane_axis_of(output, grid);
  const std::size_t folded_axis = folded_axis_of(output, grid, lane_axis);
  const std::uint64_t min_pairs = min_units_per_piece(
      read_per_window != 0 ? read_per_window : element_count(grid.window_extent));
  // Off the last axis a batch's lanes share memory rows and cache lines, and
  // a piece cut into single lanes would read a few bytes of every row: there
  // a unit is as many lanes as read a piece's least input, up to a tile.
  // Small windows thus keep whole tiles, while windows of a piece's least
  // input or more go one by one, so that a handful of huge windows still
  // reaches every worker.
  const bool lanes_last = lane_axis == output.ndim() - 1 || folded_axis != kMaxAxes;
  const std::uint64_t lane_unit = lanes_last ? 1 : std::min(kCrossTile, min_pairs);
  return WindowPiece<T>{&output,   &grid,     output.data, grid.origin, output.shape,
                        min_pairs, lane_axis, lane_unit,   folded_axis};
}

template <Element T>
void pool_for_each_window(const MutableStridedView<T>& output, const WindowGrid<T>& grid,
                          const ReduceParams<T>& params) {
  // Looked up before deciding, so the first call of a process creates the
  // pool even when it then does all the work itself.
  pool::WorkerPool& pool = pool::global_worker_pool();
  const std::size_t workers = pool::worker_count(pool);
  check_invariant(grid.grid_shape == output.shape, "windows pair with output elements");
  // Pieces are cut by what they read: nearest reads one element a window.
  const WindowPiece<T> whole =
      whole_window_piece(output, grid, params.method == ReduceMethod::nearest ? 1 : 0);
  const WindowPlan plan = make_plan(output, grid, whole);
  const BatchKernel<T> kernel = make_batch_kernel(params, plan.geometry);
  const auto run = [&](const WindowPiece<T>& piece) { reduce_piece(piece, plan, kernel); };
  if (workers == 0 || element_count(output.shape) == 1) {
    run(whole);
  } else {
    run_on_pool(pool, whole, run);
  }
}

template <Element T>
ResultArray<T> reduce_window_path(const StridedView<T>& input, const Shape& out_shape,
                                  const Shape& window, const ReduceParams<T>& params) {
  ResultArray<T> result = zeros_array<T>(out_shape);
  const MutableStridedView<T> output{result.data(), result.shape(), result.strides()};
  const WindowGrid<T> grid = split_into_windows(input, window);
  pool_for_each_window(output, grid, params);
  return result;
}

#define MORVANEL_INSTANTIATE(T)                                                                    \
  template ResultArray<T> zeros_array<T>(const Shape&);                                            \
  template WindowGrid<T> split_into_windows<T>(const StridedView<T>&, const Shape&);               \
  template WindowPiece<T> whole_window_piece<T>(const MutableStridedView<T>&,                      \
                                                const WindowGrid<T>&, std::uint64_t);              \
  template void pool_for_each_window<T>(const MutableStridedView<T>&, const WindowGrid<T>&,        \
                                        const ReduceParams<T>&);                                   \
  template ResultArray<T> reduce_window_path<T>(const StridedView<T>&, const Shape&, const Shape&, \
                                                const ReduceParams<T>&);
MORVANEL_FOR_EACH_ELEMENT_TYPE(MORVANEL_INSTANTIATE)
#undef MORVANEL_INSTANTIATE

}  // namespace morvanel
