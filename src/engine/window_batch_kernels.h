// The batch kernel's loops, included only by the files that instantiate them
// (window_batch_*.cpp, one element type each: all seven in one file took a
// minute and a half to compile, holding up every build).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "engine/window_batch.h"
#include "runtime/fatal_error.h"

namespace morvanel {

// The module is built for the baseline x86-64 target, whose SSE2 lacks the
// 64-bit integer compares and blends that most lane steps need, so GCC
// leaves them scalar; an AVX2 clone of the batch kernel, picked once at load
// time, runs four f64 or eight f32 lanes per instruction (against the
// baseline build: f64 mean 2x2 1.7x on 8 workers and 2.2x on one core, f64
// sum 8x8 1.7x and 2.8x, 3-D f32 mean 2.1x and 2.6x). Not under
// ThreadSanitizer: the clones' resolver runs while the program is being
// relocated, before the sanitizer's runtime exists, and its instrumented
// code would crash there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define MORVANEL_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define MORVANEL_SIMD_CLONES
#endif

namespace detail {

/// The states of a batch's lanes between window rows: an array of lanes, or
/// for skipping max and min one array per field. GCC stores an array of
/// those two-field structs field by field, with scalar stores; separate
/// arrays take whole vector stores (f32 max 4x4 on one core: 1.17x). The
/// accumulation lanes gained nothing from it.
template <class Lane>
struct LaneStore {
  Lane lanes[kBatchLanes];
  Lane get(std::size_t i) const noexcept { return lanes[i]; }
  void set(std::size_t i, Lane lane) noexcept { lanes[i] = lane; }
};

// Skipping accumulation lanes likewise: their start, their steps and their
// finish then all run in SIMD registers (f64 mean 2x2 with skipna on one
// core: 1.5x with the f64 count).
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

/// One pass over at most kBatchLanes windows. Each of the three quantities
/// that shape the loads is either fixed at compile time (see BatchShape) or
/// read from the geometry: kRowLength (0: geometry.row_length), kLaneStride
/// (0: geometry.lane_stride) and kUnitElements (element stride 1, else
/// geometry.element_stride).
///
/// kRows, when not 0, fixes the window at kRows rows (one outer axis): then
/// each lane walks its whole window at once, its state in registers, and
/// there is no state array to load and store per row.
template <Element T, class Lane, std::uint64_t kRowLength, std::int64_t kLaneStride,
          bool kUnitElements, std::uint64_t kRows>
MORVANEL_SIMD_CLONES void reduce_batch(const T* first, std::size_t lanes,
                                       const BatchGeometry& geometry, const ReduceParams<T>& params,
                                       const SkipTest<T>& skipped, T* out,
                                       std::int64_t out_stride) {
  const std::uint64_t row_length = kRowLength != 0 ? kRowLength : geometry.row_length;
  const std::int64_t lane_stride = kLaneStride != 0 ? kLaneStride : geometry.lane_stride;
  const std::int64_t element_stride = kUnitElements ? 1 : geometry.element_stride;
  // Locals, as the results are stored: a u8 store may alias the geometry.
  const FinishRule<T> rule(params);
  const std::uint64_t window_size = geometry.window_size;
  if constexpr (kRows != 0) {
    const std::int64_t row_stride = geometry.outer_stride[0];
    const auto window = [&](std::size_t lane) {
      const T* elements = first + static_cast<std::int64_t>(lane) * lane_stride;
      Lane walk = Lane::start(elements[0]);
      for (std::uint64_t r = 0; r < kRows; ++r) {
        for (std::uint64_t i = 0; i < row_length; ++i) {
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
    return;
  }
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

/// Calls `body.template operator()<kRowLength, kLaneStride, kUnitElements,
/// kRows>()` for `shape`.
template <class Body>
inline void with_batch_shape(BatchShape shape, Body&& body) {
  switch (shape) {
    case BatchShape::packed_1:
      return body.template operator()<1, 1, true, 0>();
    case BatchShape::packed_2:
      return body.template operator()<2, 2, true, 0>();
    case BatchShape::packed_4:
      return body.template operator()<4, 4, true, 0>();
    case BatchShape::packed_8:
      return body.template operator()<8, 8, true, 0>();
    case BatchShape::packed_any:
      return body.template operator()<0, 0, true, 0>();
    case BatchShape::side_by_side_1:
      return body.template operator()<1, 1, false, 0>();
    case BatchShape::side_by_side_2:
      return body.template operator()<2, 2, false, 0>();
    case BatchShape::side_by_side_4:
      return body.template operator()<4, 4, false, 0>();
    case BatchShape::side_by_side_8:
      return body.template operator()<8, 8, false, 0>();
    case BatchShape::any:
      return body.template operator()<0, 0, false, 0>();
    case BatchShape::square_side_by_side_2:
      return body.template operator()<2, 2, false, 2>();
    case BatchShape::square_side_by_side_4:
      return body.template operator()<4, 4, false, 4>();
    case BatchShape::square_side_by_side_8:
      return body.template operator()<8, 8, false, 8>();
  }
}

}  // namespace detail

template <Element T>
void run_batch_kernel(const BatchKernel<T>& kernel, const T* first, std::size_t lanes, T* out,
                      std::int64_t out_stride) {
  const BatchGeometry& geometry = kernel.geometry;
  with_lane_type(kernel.params, [&]<class Lane>(Lane) {
    if constexpr (std::is_same_v<Lane, std::nullopt_t>) {
      // Nearest reads the first element of each window and nothing else.
      // From locals: a u8 store may alias anything, so strides and pointers
      // read through references would be loaded again for every element
      // (u8 nearest 8x8 on one core: 4x slower than NumPy's strided copy).
      const T* from = first;
      T* to = out;
      const std::int64_t from_step = geometry.lane_stride;
      const std::int64_t to_step = out_stride;
      const auto count = static_cast<std::int64_t>(lanes);
      if (to_step == 1) {
        for (std::int64_t lane = 0; lane < count; ++lane)
          to[lane] = from[lane * from_step];
      } else {
        for (std::int64_t lane = 0; lane < count; ++lane)
          to[lane * to_step] = from[lane * from_step];
      }
    } else {
      const SkipTest<T> skipped(kernel.params);
      const auto with_lane = [&]<class Walk>() {
        detail::with_batch_shape(
            kernel.shape, [&]<std::uint64_t kRowLength, std::int64_t kLaneStride, bool kUnit,
                              std::uint64_t kRows>() {
              for (std::size_t done = 0; done < lanes; done += kBatchLanes) {
                detail::reduce_batch<T, Walk, kRowLength, kLaneStride, kUnit, kRows>(
                    first + static_cast<std::int64_t>(done) * geometry.lane_stride,
                    std::min(kBatchLanes, lanes - done), geometry, kernel.params, skipped,
                    out + static_cast<std::int64_t>(done) * out_stride, out_stride);
              }
            });
      };
      if constexpr (kIntegerSumLimit<T> != 0 && Lane::kAccumulates) {
        if (geometry.window_size <= kIntegerSumLimit<T>) {
          if constexpr (!Lane::kSkips) {
            if (kernel.params.method == ReduceMethod::sum) {
              with_lane.template
              operator()<IntegerAccumulationLane<T, false, IntegerFinish::saturated_sum>>();
              return;
            }
            if (geometry.window_size >= 2 && std::has_single_bit(geometry.window_size)) {
              with_lane.template
              operator()<IntegerAccumulationLane<T, false, IntegerFinish::shifted_mean>>();
              return;
            }
          }
          with_lane.template operator()<IntegerAccumulationLane<T, Lane::kSkips>>();
          return;
        }
      }
      if constexpr (Lane::kAccumulates) {
        if constexpr (Lane::kSkips) {
          if (geometry.window_size <= kFloatCountLimit) {
            with_lane.template operator()<AccumulationLane<T, true, double>>();
            return;
          }
        }
      }
      with_lane.template operator()<Lane>();
    }
  });
}

#define MORVANEL_INSTANTIATE_BATCH_KERNEL(T) \
  template void run_batch_kernel<T>(const BatchKernel<T>&, const T*, std::size_t, T*, std::int64_t);

}  // namespace morvanel
