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

// The module is built for the baseline x86-64 target, whose SSE2 lacks the
// 64-bit integer compares and blends that most lane steps need, so GCC
// leaves them scalar; an AVX2 clone of the batch kernel, picked once at load
// time, runs four f64 or eight f32 lanes per instruction.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define MORVANEL_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define MORVANEL_SIMD_CLONES
#endif

namespace detail {

/// Calls `visit(offset)` for the first element of every window row, in
/// row-major order of the outer axes.
template <class Visit>
inline void for_each_window_row(const BatchGeometry& geometry, Visit&& visit) {
  std::array<std::uint64_t, kMaxAxes - 1> index{};
  std::int64_t offset = 0;
  const std::size_t axes = geometry.outer_axes;
  for (;;) {
    visit(offset);
    std::size_t axis = axes;
    for (; axis > 0; --axis) {
      const std::size_t k = axis - 1;
      offset += geometry.outer_stride[k];
      if (++index[k] < geometry.outer_extent[k]) break;
      offset -= static_cast<std::int64_t>(index[k]) * geometry.outer_stride[k];
      index[k] = 0;
    }
    if (axis == 0) return;
  }
}

/// One pass over at most kBatchLanes windows. kRowLength is the window's
/// row length when fixed at compile time (0: read from the geometry); kPacked
/// fixes the element stride at 1 and the lane stride at the row length.
///
/// Fixing the common small widths (1, 2, 4, 8) turns the per-lane inner loop
/// into straight code and the lane loop into de-interleaving SIMD loads:
/// on one core, against the generic width loop, f64 mean 2x2 ran 2.5x, f32
/// max 4x4 3.9x and f64 sum 8x8 1.6x as fast.
template <Element T, class Lane, std::uint64_t kRowLength, bool kPacked>
MORVANEL_SIMD_CLONES void reduce_batch(const T* first, std::size_t lanes,
                                       const BatchGeometry& geometry, const ReduceParams<T>& params,
                                       const SkipTest<T>& skipped, T* out,
                                       std::int64_t out_stride) {
  const std::uint64_t row_length = kRowLength != 0 ? kRowLength : geometry.row_length;
  const std::int64_t lane_stride =
      kPacked ? static_cast<std::int64_t>(row_length) : geometry.lane_stride;
  const std::int64_t element_stride = kPacked ? 1 : geometry.element_stride;
  Lane state[kBatchLanes];
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    state[lane] = Lane::start(first[static_cast<std::int64_t>(lane) * lane_stride]);
  }
  for_each_window_row(geometry, [&](std::int64_t offset) {
    const T* row = first + offset;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      Lane walk = state[lane];
      const T* elements = row + static_cast<std::int64_t>(lane) * lane_stride;
      for (std::uint64_t i = 0; i < row_length; ++i) {
        walk.step(elements[static_cast<std::int64_t>(i) * element_stride], skipped);
      }
      state[lane] = walk;
    }
  });
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    out[static_cast<std::int64_t>(lane) * out_stride] =
        state[lane].finish(params, geometry.window_size);
  }
}

}  // namespace detail

/// Calls `run(kernel)` with the batch kernel for the call's method, skip
/// rule and window geometry, chosen once. `kernel(first, lanes, out,
/// out_stride)` reduces `lanes` windows, the k-th starting at first + k *
/// lane_stride, into out[k * out_stride].
template <Element T, class Run>
inline void with_batch_kernel(const ReduceParams<T>& params, const BatchGeometry& geometry,
                              Run&& run) {
  with_lane_type(params, [&]<class Lane>(Lane) {
    if constexpr (std::is_same_v<Lane, std::nullopt_t>) {
      // Nearest reads the first element of each window and nothing else.
      run([&](const T* first, std::size_t lanes, T* out, std::int64_t out_stride) {
        const std::int64_t lane_stride = geometry.lane_stride;
        for (std::size_t lane = 0; lane < lanes; ++lane) {
          out[static_cast<std::int64_t>(lane) * out_stride] =
              first[static_cast<std::int64_t>(lane) * lane_stride];
        }
      });
    } else {
      const SkipTest<T> skipped(params);
      const auto with_shape = [&]<std::uint64_t kRowLength, bool kPacked>() {
        run([&](const T* first, std::size_t lanes, T* out, std::int64_t out_stride) {
          for (std::size_t done = 0; done < lanes; done += kBatchLanes) {
            detail::reduce_batch<T, Lane, kRowLength, kPacked>(
                first + static_cast<std::int64_t>(done) * geometry.lane_stride,
                std::min(kBatchLanes, lanes - done), geometry, params, skipped,
                out + static_cast<std::int64_t>(done) * out_stride, out_stride);
          }
        });
      };
      if (!geometry.packed()) {
        with_shape.template operator()<0, false>();
        return;
      }
      switch (geometry.row_length) {
        case 1:
          with_shape.template operator()<1, true>();
          return;
        case 2:
          with_shape.template operator()<2, true>();
          return;
        case 4:
          with_shape.template operator()<4, true>();
          return;
        case 8:
          with_shape.template operator()<8, true>();
          return;
        default:
          with_shape.template operator()<0, true>();
          return;
      }
    }
  });
}

}  // namespace morvanel
