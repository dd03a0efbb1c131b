// The batch kernels: which family make_batch_kernel picks for each layout,
// and every family with every lane kind, in memory fenced by guard pages,
// against the single-window reducer.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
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
using F = BatchFamily;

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

/// A batch layout: the lanes' stride and grain, and the window's axes
/// (extent, stride) in visiting order. `lanes` sets the strides that depend
/// on how many windows there are.
struct Layout {
  const char* name;
  std::int64_t lane_stride;
  std::uint64_t grain;
  std::vector<std::pair<std::uint64_t, std::int64_t>> axes;
};

BatchGeometry geometry_of(const Layout& layout) {
  BatchGeometry geometry;
  geometry.lane_stride = layout.lane_stride;
  geometry.grain = layout.grain;
  geometry.window_size = 1;
  for (const auto& [extent, stride] : layout.axes) {
    geometry.add_axis(extent, stride);
    geometry.window_size *= extent;
  }
  return geometry;
}

/// The layouts the paths make, for `lanes` windows: rows of a C-order
/// matrix `row` elements long, a transposed one, a Fortran-ordered 3-D
/// array, a channels-last image, stepped and reversed views, windows far
/// apart, a broadcast.
std::vector<Layout> layouts(std::int64_t lanes) {
  const std::int64_t row = 8 * lanes + 3;  // beyond every lane's first row
  return {
      {"row path 2x2", 2, 1, {{2, row}, {2, 1}}},
      {"row path 3x3", 3, 1, {{3, row}, {3, 1}}},
      {"row path 4x4", 4, 1, {{4, row}, {4, 1}}},
      {"row path 8x8", 8, 1, {{8, row}, {8, 1}}},
      {"row path 2x5", 5, 1, {{2, row}, {5, 1}}},
      {"row path 2x11", 11, 1, {{2, row}, {11, 1}}},
      {"row path 16x16", 16, 1, {{16, row}, {16, 1}}},
      {"row path 1x4, one row", 4, 1, {{4, 1}}},
      {"leading axis only, 3x1", 1, 1, {{3, row}}},
      {"time, (4, 1, 1)", 1, 1, {{4, row * 2}}},
      {"one element per window", 1, 1, {}},
      {"transposed 2x2", 2, 1, {{2, 1}, {2, row}}},
      {"transposed 3x4", 3, 1, {{3, 1}, {4, row}}},
      {"transposed 8x8", 8, 1, {{8, 1}, {8, row}}},
      {"Fortran 3-D 2x2x2", 2, 1, {{2, 1}, {2, row}, {2, row * 3}}},
      {"channels-last 2x2, 3 channels", 6, 3, {{2, 3 * row}, {2, 3}}},
      {"channels-last 3x3, 4 channels", 12, 4, {{3, 4 * row}, {3, 4}}},
      {"channels-last 2x2, one row", 6, 3, {{2, 3}}},
      {"channels-last 2x2, 2 channels", 4, 2, {{2, 2 * row}, {2, 2}}},
      {"stepped 2x2", 4, 1, {{2, 2 * row}, {2, 2}}},
      {"reversed lanes", -2, 1, {{2, row}, {2, 1}}},
      {"reversed rows and columns", -3, 1, {{2, -row}, {3, -1}}},
      {"phase axis in the middle", 2, 1, {{2, 3 * row}, {2, 1}, {2, row}}},
      {"windows far apart", 130, 1, {{2, 64}, {2, 1}}},
      {"broadcast", 0, 1, {{2, 0}, {3, 0}}},
  };
}

/// The offsets of lane m's elements, in visiting order.
std::vector<std::int64_t> window_offsets(const Layout& layout, std::int64_t m) {
  const auto grain = static_cast<std::int64_t>(layout.grain);
  std::vector<std::int64_t> offsets = {(m / grain) * layout.lane_stride + m % grain};
  for (const auto& [extent, stride] : layout.axes) {
    std::vector<std::int64_t> next;
    for (std::int64_t offset : offsets) {
      for (std::uint64_t i = 0; i < extent; ++i)
        next.push_back(offset + static_cast<std::int64_t>(i) * stride);
    }
    offsets = next;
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
        -std::numeric_limits<T>::infinity(),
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
/// same windows claiming the sizes past which other lanes and families take
/// over: past kIntegerSumLimit the f64 sums of u8, u16 and i16, past the
/// sizes whose f64 sums stay exact, past 2^53 the u64-counted sum. No test
/// can walk windows that large.
template <class T>
std::vector<BatchGeometry> claimed_sizes(const BatchGeometry& geometry,
                                         const ReduceParams<T>& params) {
  std::vector<BatchGeometry> runs = {geometry};
  const bool accumulates = params.method == M::mean || params.method == M::sum;
  if (!accumulates || (params.method == M::mean && !skips_anything(params))) return runs;
  for (std::uint64_t size :
       {kIntegerSumLimit<T> + 1, std::uint64_t{1} << 40, kFloatCountLimit + 1}) {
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
// without skipna), for every layout and every lane kind (the kinds of
// windows too large to walk through claimed sizes), and no kernel reads
// before the first element or after the last: the memory around them is a
// guard page. The test checks that every family and kind it expects ran.
TYPED_TEST(BatchKernels, EveryLayoutAndLaneMatchesTheReducerAndReadsOnlyItsWindows) {
  using T = TypeParam;
  std::mt19937_64 rng(0xba7c4 + sizeof(T));
  std::set<LaneKind> kinds_ran;
  std::set<BatchFamily> families_ran;
  for (const std::int64_t lanes : {std::int64_t{300}, std::int64_t{37}, std::int64_t{5}}) {
    for (const Layout& layout : layouts(lanes)) {
      const BatchGeometry geometry = geometry_of(layout);
      std::vector<std::vector<std::int64_t>> offsets;
      std::int64_t low = 0;
      std::int64_t high = 0;
      for (std::int64_t lane = 0; lane < lanes; ++lane) {
        offsets.push_back(window_offsets(layout, lane));
        for (std::int64_t offset : offsets.back()) {
          low = std::min(low, offset);
          high = std::max(high, offset);
        }
      }
      const auto span = static_cast<std::size_t>(high - low + 1);
      GuardedElements<T> memory(span);
      for (T* start : {memory.flush_start(), memory.flush_end()}) {
        SCOPED_TRACE(
            std::string(layout.name) + ", " + std::to_string(lanes) + " lanes" +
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
            for (std::optional<T> fill :
                 {std::optional<T>(), std::optional<T>(T(7)), std::optional<T>(T(0))}) {
              const ReduceParams<T> params{method, fill, skipna};
              for (const BatchGeometry& run : claimed_sizes(geometry, params)) {
                for (std::int64_t out_stride : {1, 3}) {
                  std::vector<T> out(static_cast<std::size_t>(lanes * out_stride));
                  const BatchKernel<T> kernel = make_batch_kernel(params, run);
                  run_batch_kernel(kernel, first, static_cast<std::size_t>(lanes), out.data(),
                                   out_stride);
                  kinds_ran.insert(kernel.plan.kind);
                  families_ran.insert(kernel.plan.family);
                  for (std::int64_t lane = 0; lane < lanes; ++lane) {
                    const T want = reduce_values(CountingCursor<T>{windows[lane]}, params);
                    const T got = out[static_cast<std::size_t>(lane * out_stride)];
                    const bool sum_nan =
                        (method == M::mean || method == M::sum) && is_nan(got) && is_nan(want);
                    ASSERT_TRUE(bits_of(got) == bits_of(want) || sum_nan)
                        << "lane " << lane << " method " << static_cast<int>(method) << " skipna "
                        << skipna << " fill " << (fill ? +*fill : -1) << " lane kind "
                        << static_cast<int>(kernel.plan.kind) << " family "
                        << static_cast<int>(kernel.plan.family) << ": " << +got << ", want "
                        << +want;
                  }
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
        EXPECT_TRUE(kinds_ran.contains(kKind))
            << "lane kind " << static_cast<int>(kKind) << " never ran";
      }
    };
    (expect_ran.template operator()<static_cast<LaneKind>(kIndex)>(), ...);
  }(std::make_index_sequence<kLaneKinds>{});
  std::vector<BatchFamily> families = {F::nearest, F::any_order, F::one_by_one};
  if (is_float_element<T> || std::is_same_v<T, std::int64_t>) families.push_back(F::in_order);
  for (BatchFamily family : families) {
    EXPECT_TRUE(families_ran.contains(family)) << "family " << static_cast<int>(family);
  }
}

}  // namespace
}  // namespace morvanel
