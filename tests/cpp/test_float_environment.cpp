// The engine computes in the default floating-point environment whatever the
// calling thread, or the thread that created the pool, has set, and gives the
// caller its own environment back.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "engine/engine_driver.h"
#include "pool/worker_pool.h"
#include "runtime/float_environment.h"
#include "test_support.h"

namespace morvanel {
namespace {

using namespace testing_support;

using M = ReduceMethod;

struct Mode {
  int mode;
  const char* name;
};
const Mode kOtherModes[] = {
    {FE_UPWARD, "upward"}, {FE_DOWNWARD, "downward"}, {FE_TOWARDZERO, "toward zero"}};

template <class T>
std::vector<T> reduce(const std::vector<T>& values, std::uint64_t rows, M method,
                      std::optional<T> fill_value = std::nullopt) {
  const std::uint64_t columns = values.size() / rows;
  const StridedView<T> view{
      values.data(), {rows, columns}, {static_cast<std::int64_t>(columns), 1}};
  const std::uint64_t blocks[] = {1, 2};
  const bool skipna = true;
  ResultArray<T> result = reduce_blocks(ReduceRequest<T>{view, blocks, method, fill_value, skipna});
  return std::vector<T>(result.data(), result.data() + result.length());
}

template <class T>
std::vector<T> pairs(std::uint64_t rows, T first, T second) {
  std::vector<T> values;
  for (std::uint64_t i = 0; i < rows; ++i) {
    values.push_back(first);
    values.push_back(second);
  }
  return values;
}

/// Reduces windows of two elements whose results each depend on the
/// rounding mode, on the calling thread (one window) and on the pool (many),
/// and compares them with their round-to-nearest values.
void expect_results_rounded_to_nearest(const std::string& context) {
  for (std::uint64_t rows : {1, 4096}) {
    SCOPED_TRACE(context + ", " + std::to_string(rows) + " windows");
    // 0.1 + 5e-18 is 0.1 to nearest, the next double up when rounding upward.
    for (double sum : reduce(pairs(rows, 0.1, 5e-18), rows, M::sum)) {
      ASSERT_EQ(sum, 0.1);
    }
    // And 0.1 + 0.2 lies nearer the double above it than the one below.
    for (double sum : reduce(pairs(rows, 0.1, 0.2), rows, M::sum)) {
      ASSERT_EQ(sum, 0x1.3333333333334p-2);
    }
    // 1 + 2^-30 is an f64 between two f32s, nearest to 1.
    for (float sum : reduce(pairs(rows, 1.0f, 0x1p-30f), rows, M::sum)) {
      ASSERT_EQ(sum, 1.0f);
    }
    // Means of 2.5 round half to even; the u8 one skips its fill value, so
    // it divides in f64 by the count.
    for (std::uint8_t mean :
         reduce<std::uint8_t>(pairs<std::uint8_t>(rows, 2, 3), rows, M::mean, std::uint8_t{255})) {
      ASSERT_EQ(mean, 2);
    }
    for (std::int32_t mean :
         reduce<std::int32_t>(pairs<std::int32_t>(rows, -2, -3), rows, M::mean)) {
      ASSERT_EQ(mean, -2);
    }
  }
}

TEST(FloatEnvironment, CallsUnderAnotherRoundingModeComputeToNearest) {
  for (const Mode& other : kOtherModes) {
    ASSERT_EQ(std::fesetround(other.mode), 0);
    expect_results_rounded_to_nearest(std::string("caller rounding ") + other.name);
    // The caller's own mode is back.
    EXPECT_EQ(std::fegetround(), other.mode) << other.name;
    std::fesetround(FE_TONEAREST);
  }
}

TEST(FloatEnvironment, PoolCreatedUnderAnotherRoundingModeComputesToNearest) {
  for (const Mode& other : kOtherModes) {
    std::fesetround(other.mode);
    pool::OwnedWorkerPool pool = pool::make_worker_pool(3);
    std::fesetround(FE_TONEAREST);
    std::vector<int> modes(64, -1);
    pool::split_and_run(*pool, Range{0, modes.size()}, [&](Range piece) {
      for (std::size_t unit = piece.begin; unit < piece.end; ++unit)
        modes[unit] = std::fegetround();
    });
    for (int mode : modes)
      ASSERT_EQ(mode, FE_TONEAREST) << "pool created rounding " << other.name;
  }
}

// Foreign code run under the guard may set a mode of its own, as Python code
// that a call runs can: restore_default_float_environment undoes it, and so
// does the end of a guard that found the thread in the default environment.
TEST(FloatEnvironment, AModeSetUnderTheGuardEndsWithIt) {
  ASSERT_TRUE(computes_as_default());
  for (const Mode& other : kOtherModes) {
    int restored = -1;
    {
      const DefaultFloatEnvironment guard(ForeignCode::present);
      std::fesetround(other.mode);
      restore_default_float_environment();
      restored = std::fegetround();
      std::fesetround(other.mode);
    }
    EXPECT_EQ(restored, FE_TONEAREST) << other.name;
    EXPECT_EQ(std::fegetround(), FE_TONEAREST) << other.name;
    EXPECT_TRUE(computes_as_default()) << other.name;
  }
}

#if defined(__SSE__)
// Flush-to-zero and denormals-are-zero would lose subnormal elements and sums.
TEST(FloatEnvironment, SubnormalsAreKeptUnderFlushToZero) {
  const unsigned saved = _mm_getcsr();
  const unsigned flushing = saved | 0x8040u;  // FTZ and DAZ
  _mm_setcsr(flushing);
  std::vector<std::uint64_t> bits;
  for (std::uint64_t rows : {1, 4096}) {
    for (double sum : reduce(pairs(rows, 0x1p-1074, 0x1p-1074), rows, M::sum)) {
      bits.push_back(std::bit_cast<std::uint64_t>(sum));
    }
  }
  const unsigned after = _mm_getcsr();
  _mm_setcsr(saved);  // before comparing: the comparisons would flush too
  EXPECT_EQ(after & 0x8040u, 0x8040u);
  for (std::uint64_t sum : bits)
    ASSERT_EQ(sum, std::uint64_t{2});  // 2^-1073, the second subnormal
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// A long double is narrowed on the x87 unit, in that unit's own rounding
// mode, which a thread can set apart from SSE's: it too must be the default.
TEST(FloatEnvironment, TheX87RoundingModeCountsToo) {
  std::uint16_t saved = 0;
  __asm__ volatile("fnstcw %0" : "=m"(saved));
  const std::uint16_t upward = static_cast<std::uint16_t>((saved & ~0x0C00u) | 0x0800u);
  __asm__ volatile("fldcw %0" : : "m"(upward));
  const bool default_before = computes_as_default();
  bool default_inside = false;
  double narrowed = 0;
  {
    const DefaultFloatEnvironment inside;
    default_inside = computes_as_default();
    volatile long double one_and_a_bit = 1.0L + 0x1p-60L;
    narrowed = static_cast<double>(one_and_a_bit);
  }
  std::uint16_t after = 0;
  __asm__ volatile("fnstcw %0" : "=m"(after));
  __asm__ volatile("fldcw %0" : : "m"(saved));
  EXPECT_FALSE(default_before);
  EXPECT_TRUE(default_inside);
  EXPECT_EQ(narrowed, 1.0);
  EXPECT_EQ(after, upward);
}

// The x87 precision control changes no narrowing, but code run under the
// guard computes under it: the guard sets the default one and gives the
// caller's back.
TEST(FloatEnvironment, TheX87PrecisionControlComesBack) {
  std::uint16_t saved = 0;
  __asm__ volatile("fnstcw %0" : "=m"(saved));
  const std::uint16_t doubles = static_cast<std::uint16_t>((saved & ~0x0300u) | 0x0200u);
  __asm__ volatile("fldcw %0" : : "m"(doubles));
  const bool default_before = computes_as_default();
  std::uint16_t inside = 0;
  {
    const DefaultFloatEnvironment guard;
    __asm__ volatile("fnstcw %0" : "=m"(inside));
  }
  std::uint16_t after = 0;
  __asm__ volatile("fnstcw %0" : "=m"(after));
  __asm__ volatile("fldcw %0" : : "m"(saved));
  EXPECT_FALSE(default_before);
  EXPECT_EQ(inside & 0x0300u, 0x0300u);
  EXPECT_EQ(after, doubles);
}
#endif

}  // namespace
}  // namespace morvanel
