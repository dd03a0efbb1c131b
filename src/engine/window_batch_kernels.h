// The batch kernel's loops, included only by the files that instantiate them
// (window_batch_*.cpp, one element type each, so that the kernels of the
// seven types compile in parallel).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/window_batch.h"
#include "runtime/fatal_error.h"

namespace morvanel {

// The module is built for the baseline x86-64 target, whose SSE2 lacks the
// 64-bit integer compares and blends that most lane steps need, so GCC
// leaves them scalar; an AVX2 clone of each loop, picked once at load time,
// runs four f64 or eight f32 lanes per instruction. Not under
// ThreadSanitizer: the clones' resolver runs while the program is being
// relocated, before the sanitizer's runtime exists, and its instrumented
// code would crash there. Not with MORVANEL_BASELINE_KERNELS (the CMake
// option MORVANEL_SIMD_CLONES=OFF) either: a build whose kernels are the
// baseline ones alone, so that the tests run them on a machine whose loader
// would pick the AVX2 clone.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && !defined(MORVANEL_BASELINE_KERNELS)
#define MORVANEL_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define MORVANEL_SIMD_CLONES
#endif

namespace detail {

/// The states of a batch's lanes between window rows: an array of lanes, or
/// for the lanes of two fields one array per field. GCC stores an array of
/// two-field structs field by field, with scalar stores; separate arrays take
/// whole vector stores.
template <class Lane>
struct LaneStore {
  Lane lanes[kBatchLanes];
  Lane get(std::size_t i) const noexcept { return lanes[i]; }
  void set(std::size_t i, Lane lane) noexcept { lanes[i] = lane; }
};

// Skipping accumulation lanes: their start, their steps and their finish
// then all run in SIMD registers.
template <Element T, class CountT>
struct LaneStore<AccumulationLane<T, true, CountT>> {
  using Lane = AccumulationLane<T, true, CountT>;
  double sum[kBatchLanes];
  CountT count[kBatchLanes];
  Lane get(std::size_t i) const noexcept { return {sum[i], count[i]}; }
  void set(std::size_t i, Lane lane) noexcept {
    sum[i] = lane.sum;
    count[i] = lane.count;
  }
};

template <Element T>
struct LaneStore<IntegerAccumulationLane<T, true>> {
  using Lane = IntegerAccumulationLane<T, true>;
  std::int32_t sum[kBatchLanes];
  std::int32_t count[kBatchLanes];
  Lane get(std::size_t i) const noexcept { return {sum[i], count[i]}; }
  void set(std::size_t i, Lane lane) noexcept {
    sum[i] = lane.sum;
    count[i] = lane.count;
  }
};

template <Element T, bool kMax>
struct LaneStore<ExtremeLane<T, kMax, true>> {
  using Lane = ExtremeLane<T, kMax, true>;
  T best[kBatchLanes];
  typename Lane::Flag have[kBatchLanes];
  Lane get(std::size_t i) const noexcept { return {best[i], have[i]}; }
  void set(std::size_t i, Lane lane) noexcept {
    best[i] = lane.best;
    have[i] = lane.have;
  }
};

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

/// Stores the results of a batch's lanes, out[k * out_stride] for lane k.
/// A function of its own, not part of each shape's loop, as it does not
/// depend on the shape: one finish per lane type serves every shape. The
/// rule and the window size arrive as values, and `state` and `out` do not
/// overlap: a u8 store may alias anything else, and the loop would read them
/// again after every store.
template <Element T, class Lane>
MORVANEL_SIMD_CLONES void finish_batch(const LaneStore<Lane>& __restrict state, std::size_t lanes,
                                       const FinishRule<T> rule, const std::uint64_t window_size,
                                       T* __restrict out, const std::int64_t out_stride) {
  // Contiguous stores (the row path's, always) vectorise; strided ones are
  // stored lane by lane.
  if (out_stride == 1) {
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      out[lane] = state.get(lane).finish(rule, window_size);
    }
  } else {
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      out[static_cast<std::int64_t>(lane) * out_stride] = state.get(lane).finish(rule, window_size);
    }
  }
}

/// One pass over at most kBatchLanes windows. What the shape fixes is known
/// at compile time (BatchLoop): the row length, a lane stride equal to it, a
/// unit element stride, whole windows; the rest is read from the geometry.
template <Element T, class Lane, BatchShape kShape>
MORVANEL_SIMD_CLONES void reduce_batch(const T* first, std::size_t lanes,
                                       const BatchGeometry& geometry, const SkipTest<T>& skipped,
                                       const FinishRule<T> rule, T* out, std::int64_t out_stride) {
  constexpr BatchLoop kLoop = batch_loop(kShape);
  const std::uint64_t row_length = kLoop.row_length != 0 ? kLoop.row_length : geometry.row_length;
  const std::int64_t lane_stride =
      kLoop.row_length != 0 ? static_cast<std::int64_t>(kLoop.row_length) : geometry.lane_stride;
  const std::int64_t element_stride = kLoop.unit_elements ? 1 : geometry.element_stride;
  // A local, as the results are stored: a u8 store may alias the geometry.
  const std::uint64_t window_size = geometry.window_size;
  if constexpr (kLoop.whole_windows) {
    // The lane's state never leaves its registers, so the finish is here.
    const std::int64_t row_stride = geometry.outer_stride[0];
    const auto window = [&](std::size_t lane) {
      const T* elements = first + static_cast<std::int64_t>(lane) * lane_stride;
      Lane walk = Lane::start(elements[0]);
      for (std::uint64_t r = 0; r < kLoop.row_length; ++r) {
        for (std::uint64_t i = 0; i < kLoop.row_length; ++i) {
          walk.step(elements[static_cast<std::int64_t>(r) * row_stride +
                             static_cast<std::int64_t>(i) * element_stride],
                    skipped);
        }
      }
      return walk.finish(rule, window_size);
    };
    if (out_stride == 1) {
      for (std::size_t lane = 0; lane < lanes; ++lane)
        out[lane] = window(lane);
    } else {
      for (std::size_t lane = 0; lane < lanes; ++lane)
        out[static_cast<std::int64_t>(lane) * out_stride] = window(lane);
    }
  } else {
    LaneStore<Lane> state;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      state.set(lane, Lane::start(first[static_cast<std::int64_t>(lane) * lane_stride]));
    }
    for_each_window_row(geometry, [&](std::int64_t offset) {
      const T* row = first + offset;
      for (std::size_t lane = 0; lane < lanes; ++lane) {
        Lane walk = state.get(lane);
        const T* elements = row + static_cast<std::int64_t>(lane) * lane_stride;
        for (std::uint64_t i = 0; i < row_length; ++i) {
          walk.step(elements[static_cast<std::int64_t>(i) * element_stride], skipped);
        }
        state.set(lane, walk);
      }
    });
    finish_batch<T, Lane>(state, lanes, rule, window_size, out, out_stride);
  }
}

/// Calls `body.template operator()<kShape>()` for the shape that a lane of
/// kind kKind runs for a geometry whose shape is `shape` (compiled_shape):
/// generated from kBatchShapes, so that only the compiled pairs exist.
template <LaneKind kKind, class Body>
void with_compiled_shape(BatchShape shape, Body&& body) {
  const BatchShape run = compiled_shape(kKind, shape);
  [&]<std::size_t... kIndex>(std::index_sequence<kIndex...>) {
    const auto call = [&]<BatchShape kShape>() {
      if constexpr (compiled_shape(kKind, kShape) == kShape) {
        if (run != kShape) return false;
        body.template operator()<kShape>();
        return true;
      } else {
        return false;
      }
    };
    (call.template operator()<static_cast<BatchShape>(kIndex)>() || ...);
  }(std::make_index_sequence<kBatchShapeCount>{});
}

/// Nearest reads the first element of each window and nothing else. From
/// locals: a u8 store may alias anything, so strides and pointers read
/// through references would be loaded again for every element.
template <Element T>
void copy_first_elements(const T* first, std::int64_t lane_stride, std::size_t lanes, T* out,
                         std::int64_t out_stride) {
  const T* from = first;
  T* to = out;
  const std::int64_t from_step = lane_stride;
  const std::int64_t to_step = out_stride;
  const auto count = static_cast<std::int64_t>(lanes);
  if (to_step == 1) {
    for (std::int64_t lane = 0; lane < count; ++lane)
      to[lane] = from[lane * from_step];
  } else {
    for (std::int64_t lane = 0; lane < count; ++lane)
      to[lane * to_step] = from[lane * from_step];
  }
}

}  // namespace detail

template <Element T>
void run_batch_kernel(const BatchKernel<T>& kernel, const T* first, std::size_t lanes, T* out,
                      std::int64_t out_stride) {
  const BatchGeometry& geometry = kernel.geometry;
  const LaneKind kind = select_lane(kernel.params, geometry.window_size);
  with_lane_kind<T>(kind, [&]<LaneKind kKind>() {
    if constexpr (kKind == LaneKind::nearest) {
      detail::copy_first_elements(first, geometry.lane_stride, lanes, out, out_stride);
    } else {
      using Lane = LaneType<T, kKind>;
      const SkipTest<T> skipped(kernel.params);
      const FinishRule<T> rule(kernel.params);
      detail::with_compiled_shape<kKind>(kernel.shape, [&]<BatchShape kShape>() {
        for (std::size_t done = 0; done < lanes; done += kBatchLanes) {
          detail::reduce_batch<T, Lane, kShape>(
              first + static_cast<std::int64_t>(done) * geometry.lane_stride,
              std::min(kBatchLanes, lanes - done), geometry, skipped, rule,
              out + static_cast<std::int64_t>(done) * out_stride, out_stride);
        }
      });
    }
  });
}

#define MORVANEL_INSTANTIATE_BATCH_KERNEL(T) \
  template void run_batch_kernel<T>(const BatchKernel<T>&, const T*, std::size_t, T*, std::int64_t);

}  // namespace morvanel
