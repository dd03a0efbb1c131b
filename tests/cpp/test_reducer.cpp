// The window reducer on small windows: every method, the skip rule, the
// all-skipped results, signed zeros, NaN bits, rounding and saturation.
// reduce_values is the single-window form of the walks that the batch
// kernels run; what both guarantee is checked on both.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/reducer.h"
#include "engine/window_batch.h"
#include "guarded_memory.h"
#include "runtime/fatal_error.h"
#include "test_support.h"

namespace morvanel {
namespace {

using namespace testing_support;

using M = ReduceMethod;

// One reducer check as a table row: the window, the three fields that become ReduceParams in that
// order, and the result; name labels the row in failure output through SCOPED_TRACE.
template <class T>
struct Case {
  const char* name;
  std::vector<T> window;
  M method;
  // Empty means no fill value; the rows show that with skipna a present fill makes elements equal
  // to it skipped, and is what an all-skipped mean, max or min returns, while an all-skipped sum
  // stays 0.
  std::optional<T> fill;
  // With false, the rows show NaNs reaching mean and sum, max and min ending at the first NaN, and
  // the fill being ignored.
  bool skipna;
  T expected;            // compared bit for bit
  // When set, expected is not read (rows pass 0.0); only is_nan(got) is checked.
  bool any_nan = false;  // only "some NaN" is fixed: NaNs that entered an f64 sum
};

// Compares raw bits rather than values, so +0.0 against -0.0 and one NaN against another count as
// different, and a NaN can equal itself.
template <class T>
void run_cases(const std::vector<Case<T>>& cases) {
  for (const Case<T>& c : cases) {
    SCOPED_TRACE(c.name);
    const ReduceParams<T> params{c.method, c.fill, c.skipna};
    CountingCursor<T> cursor{c.window};
    const T got = reduce_values(cursor, params);
    if (c.any_nan) {
      EXPECT_TRUE(is_nan(got));
    } else {
      // Unary plus promotes the narrow integer types to int, so the message prints a number
      // instead of a character.
      EXPECT_EQ(bits_of(got), bits_of(c.expected)) << "got " << +got << ", want " << +c.expected;
    }
    EXPECT_LE(cursor.reads, c.window.size());
  }
}

// Four NaNs with different bit patterns: because rows compare bits, they show which NaN came out,
// the window's own or the fixed all-skipped kNaN.
const double kNaN = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
const double kNaNa = std::bit_cast<double>(std::uint64_t{0xFFF8000000000005});
const double kNaNb = std::bit_cast<double>(std::uint64_t{0x7FF800000000BEEF});
// A NaN used as the fill value; the rows check it comes back with its own bits rather than as
// kNaN.
const double kNaNFill = std::bit_cast<double>(std::uint64_t{0x7FF8000000001234});
constexpr double kInf = std::numeric_limits<double>::infinity();

// Worked rows: skipna mean of {1, NaN, 3} skips the NaN and gives (1 + 3) / 2 = 2; the unskipped
// mean of {7, 1} is (7 + 1) / 2 = 4; -0.0 and 0.0 compare equal, so max and min keep whichever
// came first.
TEST(ReduceValues, F64Cases) {
  const std::optional<double> none;
  // The left-to-right sum: 1e16 + 1.0 rounds back to 1e16, adding -1e16 gives 0, and the last 1.0
  // leaves 1.0, where summing the two 1.0s first would give 2.0.
  run_cases<double>({
      {"skipna mean", {1.0, kNaNa, 3.0}, M::mean, none, true, 2.0},
      {"skipna sum", {1.0, kNaNa, 3.0}, M::sum, none, true, 4.0},
      {"skipna max", {1.0, kNaNa, 3.0}, M::max, none, true, 3.0},
      {"skipna min", {1.0, kNaNa, 3.0}, M::min, none, true, 1.0},
      {"skipna nearest", {1.0, kNaNa, 3.0}, M::nearest, none, true, 1.0},
      {"mean with NaN", {1.0, kNaNa, 3.0}, M::mean, none, false, 0.0, true},
      {"sum with NaN", {1.0, kNaNa, 3.0}, M::sum, none, false, 0.0, true},
      {"max ends at the NaN", {1.0, kNaNa, 3.0}, M::max, none, false, kNaNa},
      {"min ends at the NaN", {1.0, kNaNa, 3.0}, M::min, none, false, kNaNa},
      {"max keeps the first NaN", {1.0, kNaNa, kNaNb, 5.0}, M::max, none, false, kNaNa},
      {"nearest without skipna", {1.0, kNaNa, 3.0}, M::nearest, none, false, 1.0},
      {"all NaN mean", {kNaNa, kNaNb}, M::mean, none, true, kNaN},
      {"all NaN max", {kNaNa, kNaNb}, M::max, none, true, kNaN},
      {"all NaN min", {kNaNa, kNaNb}, M::min, none, true, kNaN},
      {"all NaN sum", {kNaNa, kNaNb}, M::sum, none, true, 0.0},
      {"all NaN nearest", {kNaNa, kNaNb}, M::nearest, none, true, kNaNa},
      {"all NaN mean, fill", {kNaNa, kNaNb}, M::mean, 7.0, true, 7.0},
      {"all NaN max, fill", {kNaNa, kNaNb}, M::max, 7.0, true, 7.0},
      {"all NaN min, fill", {kNaNa, kNaNb}, M::min, 7.0, true, 7.0},
      {"all NaN sum, fill", {kNaNa, kNaNb}, M::sum, 7.0, true, 0.0},
      {"fill 0.0 skips both zeros, mean", {0.0, -0.0, 5.0}, M::mean, 0.0, true, 5.0},
      {"fill 0.0 skips both zeros, min", {0.0, -0.0, 5.0}, M::min, 0.0, true, 5.0},
      {"fill -0.0 skips both zeros", {0.0, -0.0, 5.0}, M::min, -0.0, true, 5.0},
      {"max keeps the first zero", {-0.0, 0.0}, M::max, none, true, -0.0},
      {"min keeps the first zero", {0.0, -0.0}, M::min, none, true, 0.0},
      {"sum starts at +0.0", {-0.0}, M::sum, none, true, 0.0},
      {"mean starts at +0.0", {-0.0}, M::mean, none, true, 0.0},
      {"nearest keeps -0.0", {-0.0}, M::nearest, none, true, -0.0},
      {"NaN fill skips what no fill skips", {1.0, kNaNa, 3.0}, M::mean, kNaNFill, true, 2.0},
      {"NaN fill returned bit for bit, mean", {kNaNa, kNaNb}, M::mean, kNaNFill, true, kNaNFill},
      {"NaN fill returned bit for bit, max", {kNaNa}, M::max, kNaNFill, true, kNaNFill},
      {"NaN fill, sum", {kNaNa}, M::sum, kNaNFill, true, 0.0},
      {"nearest ignores the NaN test", {kNaNa, 1.0}, M::nearest, none, true, kNaNa},
      {"nearest ignores the fill value", {7.0, 1.0}, M::nearest, 7.0, true, 7.0},
      {"fill ignored without skipna", {7.0, 1.0}, M::mean, 7.0, false, 4.0},
      {"left-to-right sum", {1e16, 1.0, -1e16, 1.0}, M::sum, none, true, 1.0},
      {"opposite infinities", {kInf, -kInf}, M::sum, none, false, 0.0, true},
      {"infinite mean", {kInf, 1.0}, M::mean, none, true, kInf},
      {"max over infinities", {-kInf, kInf, 1.0}, M::max, none, false, kInf},
  });
}

// big + big is 2 * FLT_MAX, which fits in f64 but becomes infinity when narrowed, while mean
// divides by 2 first and lands on big. 16777216 is 2^24, where f32 spacing is 2: adding 1.0 twice
// in f32 would stay at 2^24, but the f64 sum 2^24 + 2 is exact in f32.
TEST(ReduceValues, F32Cases) {
  const float big = std::numeric_limits<float>::max();
  const float nan_a = std::bit_cast<float>(std::uint32_t{0xFFC00007});
  const float quiet = std::bit_cast<float>(std::uint32_t{0x7FC00000});
  const std::optional<float> none;
  // "fill compared in f32": 0.1f equals the fill only as a float, so it is skipped and the mean of
  // the remaining 2.0 is 2.0.
  run_cases<float>({
      {"sum narrowed once, overflows",
       {big, big},
       M::sum,
       none,
       true,
       std::numeric_limits<float>::infinity()},
      {"mean divided before narrowing", {big, big}, M::mean, none, true, big},
      {"accumulated in f64", {16777216.0f, 1.0f, 1.0f}, M::sum, none, true, 16777218.0f},
      {"max ends at the NaN", {2.0f, nan_a, 9.0f}, M::max, none, false, nan_a},
      {"all NaN", {nan_a}, M::min, none, true, quiet},
      {"fill compared in f32", {0.1f, 2.0f}, M::mean, 0.1f, true, 2.0f},
  });
}

// Worked rows: four 255s sum to 1020, saturated to 255, yet their mean is 1020 / 4 = 255, so mean
// is not taken from the saturated sum; 2.5 rounds to 2 and 3.5 to 4, half to even.
TEST(ReduceValues, IntegerCases) {
  const std::optional<std::uint8_t> no_u8;
  run_cases<std::uint8_t>({
      {"fill ignored without skipna, mean", {9, 1}, M::mean, 9, false, 5},
      {"fill ignored without skipna, sum", {9, 1}, M::sum, 9, false, 10},
      {"fill ignored without skipna, min", {9, 1}, M::min, 9, false, 1},
      {"all equal to fill, mean", {9, 9}, M::mean, 9, true, 9},
      {"all equal to fill, max", {9, 9}, M::max, 9, true, 9},
      {"all equal to fill, min", {9, 9}, M::min, 9, true, 9},
      {"all equal to fill, sum", {9, 9}, M::sum, 9, true, 0},
      {"no fill skips nothing", {0, 5}, M::min, no_u8, true, 0},
      {"saturated sum", {255, 255, 255, 255}, M::sum, no_u8, true, 255},
      {"mean of maxima", {255, 255, 255, 255}, M::mean, no_u8, true, 255},
      {"half to even, down", {2, 3}, M::mean, no_u8, true, 2},
      {"half to even, up", {3, 4}, M::mean, no_u8, true, 4},
      {"unsigned max", {255, 0}, M::max, no_u8, true, 255},
  });
  const std::optional<std::int16_t> no_i16;
  // (-1 + -2) / 2 = -1.5 rounds to the even -2; -32768 twice is -65536, saturated to the int16
  // minimum.
  run_cases<std::int16_t>({
      {"negative half to even", {-1, -2}, M::mean, no_i16, true, -2},
      {"signed max", {-1, 1}, M::max, no_i16, true, 1},
      {"signed min", {-1, 1}, M::min, no_i16, true, -1},
      {"saturates low", {-32768, -32768}, M::sum, no_i16, true, -32768},
  });
  run_cases<std::uint16_t>({
      {"unsigned max", {65535, 0}, M::max, std::nullopt, true, 65535},
  });
  // A NaN fill value reaches an integer array as 0: the zeros are skipped.
  run_cases<std::int32_t>({
      {"fill 0 skips zeros", {0, 4, 0}, M::mean, 0, true, 4},
  });
  // 2^53 + 1 is not representable in f64, so an f64 sum of {2^53, 1} stays 2^53, while max and min
  // must compare as int64 to tell 2^53 + 1 apart; int64 max + 1 saturates to int64 max.
  const std::int64_t p53 = std::int64_t{1} << 53;
  const std::optional<std::int64_t> no_i64;
  run_cases<std::int64_t>({
      {"f64 sum loses the 1", {p53, 1}, M::sum, no_i64, true, p53},
      {"max compares in i64", {p53, p53 + 1}, M::max, no_i64, true, p53 + 1},
      {"min compares in i64", {p53 + 1, p53}, M::min, no_i64, true, p53},
      {"saturates high",
       {std::numeric_limits<std::int64_t>::max(), 1},
       M::sum,
       no_i64,
       true,
       std::numeric_limits<std::int64_t>::max()},
  });
}

// Max and min without skipna give the first NaN in visiting order, with its
// own bits, and nearest the first element; nothing outside the window is
// read. The batch kernel that both paths run reads every element of the
// window and keeps that NaN; the single-window reducer stops at it. Both
// run on the same window, laid flush against a guard page on either side.
TEST(ReduceValues, FirstNaNIsTheResultAndNothingOutsideTheWindowIsRead) {
  // The two NaNs differ in bits and stand at positions 2 and 4, so a result of kNaNa proves the
  // first NaN was kept; the skipna sum is 1 + 4 + 3 + 5 = 13.
  const std::vector<double> window = {1.0, 4.0, kNaNa, 3.0, kNaNb, 5.0};
  BatchGeometry geometry;  // two rows of three, as the row path has them
  geometry.lane_stride = 3;
  geometry.add_axis(2, 3);
  geometry.add_axis(3, 1);
  geometry.window_size = 6;
  GuardedElements<double> memory(window.size());
  // Each pass places the window once at the start and once at the end of the guarded block, so
  // reading past either edge of the window would leave the block.
  for (double* start : {memory.flush_start(), memory.flush_end()}) {
    std::copy(window.begin(), window.end(), start);
    struct Expectation {
      M method;
      bool skipna;
      double result;
    } expectations[] = {{M::max, false, kNaNa},  {M::min, false, kNaNa}, {M::nearest, false, 1.0},
                        {M::nearest, true, 1.0}, {M::max, true, 5.0},    {M::min, true, 1.0},
                        {M::sum, true, 13.0}};
    for (const Expectation& e : expectations) {
      // The method is printed as its enum number, since a scoped enum has no to_string.
      SCOPED_TRACE(std::to_string(static_cast<int>(e.method)) + " skipna " +
                   std::to_string(e.skipna));
      const ReduceParams<double> params{e.method, std::nullopt, e.skipna};
      // None of the expected results is 0.0, so a kernel that never writes out fails the check.
      double out = 0.0;
      run_batch_kernel(make_batch_kernel(params, geometry), start, 1, &out, 1);
      EXPECT_EQ(bits_of(out), bits_of(e.result));
      // A fresh cursor per row, so reads counts this call alone.
      CountingCursor<double> cursor{window};
      EXPECT_EQ(bits_of(reduce_values(cursor, params)), bits_of(e.result));
      // Only nearest has a fixed read count here: its result is the first element.
      if (e.method == M::nearest) {
        EXPECT_EQ(cursor.reads, 1u);
      }
    }
  }
}

// is_skipped states the skip rule; the kernels apply it as SkipTest, one
// comparison per element, wherever skips_anything says a call can skip.
template <class T>
void expect_skip_test_applies_the_rule(const std::vector<T>& values) {
  // Every value is also tried as the fill, besides no fill, so each x meets a fill equal to itself
  // and unequal ones, such as 0.0 against a fill of -0.0 and one NaN against another.
  std::vector<std::optional<T>> fills = {std::nullopt};
  for (T value : values)
    fills.push_back(value);
  for (const std::optional<T>& fill : fills) {
    for (bool skipna : {true, false}) {
      const ReduceParams<T> params{M::mean, fill, skipna};
      for (T x : values) {
        // SkipTest is only built where skips_anything allows it; where it does not, the rule must
        // skip no element at all.
        if (skips_anything(params)) {
          EXPECT_EQ(SkipTest<T>(params)(x), is_skipped(x, params))
              << +x << " fill " << (fill ? +*fill : 0) << " skipna " << skipna;
        } else {
          EXPECT_FALSE(is_skipped(x, params)) << +x;
        }
      }
    }
  }
}

TEST(SkipRule, SkipTestAppliesIsSkipped) {
  // Both zeros, two NaNs with different bits and an infinity, so each rule case sits next to one
  // that compares differently.
  expect_skip_test_applies_the_rule<double>({0.0, -0.0, 1.5, kNaNa, kNaNb, kInf});
  expect_skip_test_applies_the_rule<float>(
      {0.0f, -0.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()});
  expect_skip_test_applies_the_rule<std::uint8_t>({0, 9, 255});
  expect_skip_test_applies_the_rule<std::int16_t>({-32768, -1, 0, 32767});
}

// An empty window is treated like one whose elements were all skipped, except for nearest, which
// has no first element and raises FatalError.
TEST(ReduceValues, EmptyWindow) {
  const std::vector<double> empty;
  const auto reduce = [&](M method, std::optional<double> fill) {
    return reduce_values(CountingCursor<double>{empty}, ReduceParams<double>{method, fill, true});
  };
  // try and catch instead of EXPECT_THROW, so the error's message can be checked too.
  try {
    reduce(M::nearest, std::nullopt);
    ADD_FAILURE() << "nearest of an empty window returned";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.message(), "windows are never empty");
  }
  // As with an all-skipped window: sum gives +0.0 even when a fill is given, mean without fill
  // gives kNaN, and max returns the fill.
  EXPECT_EQ(bits_of(reduce(M::sum, 7.0)), bits_of(0.0));
  EXPECT_EQ(bits_of(reduce(M::mean, std::nullopt)), bits_of(kNaN));
  EXPECT_EQ(reduce(M::max, 7.0), 7.0);
}

}  // namespace
}  // namespace morvanel
