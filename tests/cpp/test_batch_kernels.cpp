// The batch kernels' choices and their loops: which lane a call takes, which
// shape a geometry gets and where a lane falls back to `any`, and every
// shape of kBatchShapes with every lane, in memory fenced by guard pages,
// against the single-window reducer.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/reducer.h"
#include "engine/window_batch.h"
#include "guarded_memory.h"
#include "test_support.h"

namespace morvanel {
namespace {

using namespace testing_support;

using M = ReduceMethod;
using K = LaneKind;
using S = BatchShape;

TEST(SelectLane, PicksTheLaneOfEachCall) {
  constexpr std::uint64_t kTwo53 = std::uint64_t{1} << 53;
  struct Case {
    const char* name;
    LaneKind got;
    LaneKind want;
  } cases[] = {
      {"nearest", select_lane<double>({M::nearest, 1.0, true}, 4), K::nearest},
      {"f64 mean, skipna", select_lane<double>({M::mean, std::nullopt, true}, 4),
       K::f64_sum_f64_counted},
      {"f64 mean, skipna, past 2^53",
       select_lane<double>({M::mean, std::nullopt, true}, kTwo53 + 1), K::f64_sum_counted},
      {"f64 sum, skipna, 2^53", select_lane<double>({M::sum, std::nullopt, true}, kTwo53),
       K::f64_sum_f64_counted},
      {"f64 mean", select_lane<double>({M::mean, std::nullopt, false}, 4), K::f64_sum},
      {"f32 max, skipna", select_lane<float>({M::max, std::nullopt, true}, 16), K::max_skipping},
      {"f32 min", select_lane<float>({M::min, 2.0f, false}, 16), K::min},
      {"i32 mean: nothing to skip", select_lane<std::int32_t>({M::mean, std::nullopt, true}, 4),
       K::f64_sum},
      {"i32 max, fill", select_lane<std::int32_t>({M::max, 0, true}, 4), K::max_skipping},
      {"i32 max, fill, no skipna", select_lane<std::int32_t>({M::max, 0, false}, 4), K::max},
      {"i64 sum", select_lane<std::int64_t>({M::sum, std::nullopt, true}, 4), K::f64_sum},
      {"u16 mean 2x2", select_lane<std::uint16_t>({M::mean, std::nullopt, true}, 4),
       K::int32_shifted_mean},
      {"u16 mean of 6", select_lane<std::uint16_t>({M::mean, std::nullopt, true}, 6), K::int32_sum},
      {"u16 mean of 1", select_lane<std::uint16_t>({M::mean, std::nullopt, true}, 1), K::int32_sum},
      {"u16 mean, fill", select_lane<std::uint16_t>({M::mean, 7, true}, 4), K::int32_sum_counted},
      {"u16 mean, fill, no skipna", select_lane<std::uint16_t>({M::mean, 7, false}, 4),
       K::int32_shifted_mean},
      {"u8 sum", select_lane<std::uint8_t>({M::sum, std::nullopt, true}, 64),
       K::int32_saturated_sum},
      // 32768 * 65535 < 2^31 <= 32769 * 65535: the int32 sums end there.
      {"u16 mean at the int32 edge",
       select_lane<std::uint16_t>({M::mean, std::nullopt, true}, 32768), K::int32_shifted_mean},
      {"u16 mean past the int32 edge",
       select_lane<std::uint16_t>({M::mean, std::nullopt, true}, 32769), K::f64_sum},
      {"i16 sum past the int32 edge, fill", select_lane<std::int16_t>({M::sum, 0, true}, 65537),
       K::f64_sum_f64_counted},
      {"a window of unknown size", select_lane<std::uint8_t>({M::mean, 3, true}, kAnyWindowSize),
       K::f64_sum_counted},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.got), static_cast<int>(c.want)) << c.name;
  }
}

/// Windows of `row_length` elements `element_stride` apart, `lane_stride`
/// apart from each other, with outer axes of (extent, stride).
BatchGeometry make_geometry(std::int64_t lane_stride, std::uint64_t row_length,
                            std::int64_t element_stride,
                            std::vector<std::pair<std::uint64_t, std::int64_t>> outer) {
  BatchGeometry geometry;
  geometry.lane_stride = lane_stride;
  geometry.row_length = row_length;
  geometry.element_stride = element_stride;
  geometry.window_size = row_length;
  for (const auto& [extent, stride] : outer) {
    geometry.add_outer_axis(extent, stride);
    geometry.window_size *= extent;
  }
  return geometry;
}

TEST(BatchShapes, ChoiceByGeometry) {
  struct Case {
    const char* name;
    BatchGeometry geometry;
    BatchShape want;
  } cases[] = {
      {"row path 2x2", make_geometry(2, 2, 1, {{2, 4096}}), S::packed_2},
      {"row path 4x4", make_geometry(4, 4, 1, {{4, 4096}}), S::packed_4},
      {"row path 8x8", make_geometry(8, 8, 1, {{8, 4096}}), S::packed_8},
      {"row path 2x1", make_geometry(1, 1, 1, {{2, 4096}}), S::packed_1},
      {"row path 1x4, one row", make_geometry(4, 4, 1, {}), S::packed_4},
      {"row path, 3-D windows (1,4,4)", make_geometry(4, 4, 1, {{4, 1024}}), S::packed_4},
      {"row path 3x3", make_geometry(3, 3, 1, {{3, 4096}}), S::any},
      {"row path 16x16", make_geometry(16, 16, 1, {{16, 4096}}), S::any},
      {"contiguous rows stay packed, square or not", make_geometry(2, 2, 1, {{2, 2}}), S::packed_2},
      {"transposed 2x2", make_geometry(2, 2, 4096, {{2, 1}}), S::square_side_by_side_2},
      {"transposed 4x4", make_geometry(4, 4, 4096, {{4, 1}}), S::square_side_by_side_4},
      {"transposed 8x8", make_geometry(8, 8, 4096, {{8, 1}}), S::square_side_by_side_8},
      {"transposed 2x4: lanes 2 apart, rows of 4", make_geometry(2, 4, 4096, {{2, 1}}), S::any},
      {"transposed 3x2: not square", make_geometry(2, 2, 4096, {{3, 1}}), S::side_by_side_2},
      {"Fortran 3-D 2x2x2", make_geometry(2, 2, 1 << 20, {{2, 1}, {2, 1024}}), S::side_by_side_2},
      {"Fortran 3-D 4x4x4", make_geometry(4, 4, 1 << 20, {{4, 1}, {4, 1024}}), S::side_by_side_4},
      {"Fortran 3-D 8x8x8", make_geometry(8, 8, 1 << 20, {{8, 1}, {8, 1024}}), S::side_by_side_8},
      {"reversed both ways", make_geometry(-2, 2, -1, {{2, -4096}}), S::any},
      {"reversed lanes", make_geometry(-2, 2, 1, {{2, 4096}}), S::any},
      {"stepped columns", make_geometry(4, 2, 2, {{2, 4096}}), S::any},
      {"1-D windows of 2", make_geometry(2, 2, 1, {}), S::packed_2},
      {"broadcast", make_geometry(0, 2, 0, {{2, 0}}), S::any},
  };
  for (const Case& c : cases) {
    const BatchShape got = choose_batch_shape(c.geometry);
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.want)) << c.name;
    EXPECT_TRUE(fits(batch_loop(got), c.geometry)) << c.name;
  }
}

TEST(BatchShapes, LanesWithoutTheirShapeRunAny) {
  EXPECT_EQ(compiled_shape(K::f64_sum_f64_counted, S::packed_2), S::packed_2);
  EXPECT_EQ(compiled_shape(K::f64_sum_f64_counted, S::square_side_by_side_2),
            S::square_side_by_side_2);
  EXPECT_EQ(compiled_shape(K::f64_sum_f64_counted, S::square_side_by_side_8), S::any);
  EXPECT_EQ(compiled_shape(K::f64_sum, S::square_side_by_side_8), S::square_side_by_side_8);
  EXPECT_EQ(compiled_shape(K::int32_shifted_mean, S::packed_2), S::packed_2);
  EXPECT_EQ(compiled_shape(K::max_skipping, S::packed_4), S::packed_4);
  for (const BatchLoop& loop : kBatchShapes) {
    EXPECT_EQ(compiled_shape(K::f64_sum_counted, loop.shape), S::any);
  }
  for (std::size_t kind = 0; kind < kLaneKinds; ++kind) {
    EXPECT_EQ(compiled_shape(static_cast<LaneKind>(kind), S::any), S::any);
  }
}

// ---------------------------------------------------------------------------
// Every shape with every lane, in guarded memory.

/// A geometry that `loop` fits, for `lanes` windows. The fixed shapes get
/// the layouts that lead to them (rows of a C-order matrix, a transposed
/// one, a Fortran-ordered 3-D array); `any` gets windows walked backwards
/// with a stepped row.
BatchGeometry geometry_for(const BatchLoop& loop, std::int64_t lanes) {
  const auto w = static_cast<std::int64_t>(loop.row_length);
  if (loop.shape == S::any) return make_geometry(-7, 3, 2, {{2, 3 * 7 * lanes + 5}});
  if (loop.unit_elements) return make_geometry(w, loop.row_length, 1, {{2, w * lanes + 3}});
  const std::int64_t apart = w * lanes + 1;  // beyond every lane's first row
  if (loop.whole_windows) return make_geometry(w, loop.row_length, apart, {{loop.row_length, 1}});
  return make_geometry(w, loop.row_length, apart, {{loop.row_length, 1}, {2, apart * w}});
}

/// The offsets of one window's elements, in visiting order.
std::vector<std::int64_t> window_offsets(const BatchGeometry& geometry, std::int64_t lane) {
  std::vector<std::int64_t> rows = {lane * geometry.lane_stride};
  for (std::size_t axis = 0; axis < geometry.outer_axes; ++axis) {
    std::vector<std::int64_t> next;
    for (std::int64_t row : rows) {
      for (std::uint64_t i = 0; i < geometry.outer_extent[axis]; ++i) {
        next.push_back(row + static_cast<std::int64_t>(i) * geometry.outer_stride[axis]);
      }
    }
    rows = next;
  }
  std::vector<std::int64_t> offsets;
  for (std::int64_t row : rows) {
    for (std::uint64_t i = 0; i < geometry.row_length; ++i) {
      offsets.push_back(row + static_cast<std::int64_t>(i) * geometry.element_stride);
    }
  }
  return offsets;
}

/// Values rich in ties, NaNs of several payloads and the fill values below.
template <class T>
T random_element(std::mt19937_64& rng) {
  if constexpr (std::is_floating_point_v<T>) {
    const T pool[] = {
        T(0),
        T(-0.0),
        T(1),
        T(-2.5),
        T(7),
        std::numeric_limits<T>::infinity(),
        std::numeric_limits<T>::quiet_NaN(),
        -std::numeric_limits<T>::quiet_NaN(),
        std::bit_cast<T>(
            static_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>(
                bits_of(std::numeric_limits<T>::quiet_NaN()) | 0x15))};
    return rng() % 4 == 0 ? static_cast<T>(static_cast<double>(rng() % 2001) / 8 - 125)
                          : pool[rng() % std::size(pool)];
  } else {
    const T pool[] = {T(0), T(1), T(7), std::numeric_limits<T>::min(),
                      std::numeric_limits<T>::max()};
    return rng() % 2 == 0 ? static_cast<T>(rng()) : pool[rng() % std::size(pool)];
  }
}

/// The geometry, and where no result depends on the window's size (a
/// counted lane finishes by its count, a sum never divides by the size) the
/// same windows claiming the sizes past which other lanes take over: past
/// kIntegerSumLimit the f64 sums of u8, u16 and i16, past 2^53 the
/// u64-counted sum. No test can walk windows that large.
template <class T>
std::vector<BatchGeometry> claimed_sizes(const BatchGeometry& geometry,
                                         const ReduceParams<T>& params) {
  std::vector<BatchGeometry> runs = {geometry};
  const bool accumulates = params.method == M::mean || params.method == M::sum;
  if (!accumulates || (params.method == M::mean && !skips_anything(params))) return runs;
  for (std::uint64_t size : {kIntegerSumLimit<T> + 1, kFloatCountLimit + 1}) {
    if (size == 1) continue;  // T has no int32 sums
    runs.push_back(geometry);
    runs.back().window_size = size;
  }
  return runs;
}

template <class T>
class BatchKernels : public ::testing::Test {};
TYPED_TEST_SUITE(BatchKernels, ElementGTestTypes);

// Each window of a batch gives what the single-window reducer gives over
// the same elements in the same order (the first NaN's bits for max and min
// without skipna), for every shape of the table and every lane (the lanes
// of windows too large to walk through claimed sizes, and the test checks
// that each ran), and no kernel reads before the first element or after the
// last: the memory around them is a guard page. 300 windows cross a pass of
// kBatchLanes.
TYPED_TEST(BatchKernels, EveryShapeAndLaneMatchesTheReducerAndReadsOnlyItsWindows) {
  using T = TypeParam;
  constexpr std::int64_t kLanes = 300;
  std::mt19937_64 rng(0xba7c4 + sizeof(T));
  std::set<LaneKind> ran;
  for (const BatchLoop& loop : kBatchShapes) {
    const BatchGeometry geometry = geometry_for(loop, kLanes);
    ASSERT_EQ(static_cast<int>(choose_batch_shape(geometry)), static_cast<int>(loop.shape));
    std::vector<std::vector<std::int64_t>> offsets;
    std::int64_t low = 0;
    std::int64_t high = 0;
    for (std::int64_t lane = 0; lane < kLanes; ++lane) {
      offsets.push_back(window_offsets(geometry, lane));
      for (std::int64_t offset : offsets.back()) {
        low = std::min(low, offset);
        high = std::max(high, offset);
      }
    }
    const auto span = static_cast<std::size_t>(high - low + 1);
    GuardedElements<T> memory(span);
    for (T* start : {memory.flush_start(), memory.flush_end()}) {
      SCOPED_TRACE(
          std::string("shape ") + std::to_string(static_cast<int>(loop.shape)) +
          (start == memory.flush_start() ? ", at the leading guard" : ", at the trailing guard"));
      for (std::size_t i = 0; i < span; ++i)
        start[i] = random_element<T>(rng);
      const T* first = start - low;
      std::vector<std::vector<T>> windows;
      for (const std::vector<std::int64_t>& window : offsets) {
        windows.emplace_back();
        for (std::int64_t offset : window)
          windows.back().push_back(first[offset]);
      }
      for (M method : {M::mean, M::max, M::min, M::sum, M::nearest}) {
        for (bool skipna : {true, false}) {
          for (std::optional<T> fill : {std::optional<T>(), std::optional<T>(T(7))}) {
            const ReduceParams<T> params{method, fill, skipna};
            for (const BatchGeometry& run : claimed_sizes(geometry, params)) {
              for (std::int64_t out_stride : {1, 3}) {
                std::vector<T> out(static_cast<std::size_t>(kLanes * out_stride));
                const BatchKernel<T> kernel{params, run, choose_batch_shape(geometry)};
                run_batch_kernel(kernel, first, kLanes, out.data(), out_stride);
                ran.insert(select_lane(params, run.window_size));
                for (std::int64_t lane = 0; lane < kLanes; ++lane) {
                  const T want = reduce_values(CountingCursor<T>{windows[lane]}, params);
                  const T got = out[static_cast<std::size_t>(lane * out_stride)];
                  const bool sum_nan =
                      (method == M::mean || method == M::sum) && is_nan(got) && is_nan(want);
                  ASSERT_TRUE(bits_of(got) == bits_of(want) || sum_nan)
                      << "lane " << lane << " method " << static_cast<int>(method) << " skipna "
                      << skipna << " fill " << fill.has_value() << " lane kind "
                      << static_cast<int>(select_lane(params, run.window_size)) << ": " << +got
                      << ", want " << +want;
                }
              }
            }
          }
        }
      }
    }
  }
  [&]<std::size_t... kIndex>(std::index_sequence<kIndex...>) {
    const auto expect_ran = [&]<LaneKind kKind>() {
      // The kinds T has, as with_lane_kind compiles them.
      if constexpr (kKind == K::nearest || !std::is_void_v<LaneType<T, kKind>>) {
        EXPECT_TRUE(ran.contains(kKind)) << "lane kind " << static_cast<int>(kKind) << " never ran";
      }
    };
    (expect_ran.template operator()<static_cast<LaneKind>(kIndex)>(), ...);
  }(std::make_index_sequence<kLaneKinds>{});
}

}  // namespace
}  // namespace morvanel
