// Per-type value operations: the conversion tables, the widening of i64,
// the nothing-left bits and the orderings.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "engine/element_values.h"

namespace morvanel {
namespace {

// Builds an exact power of two by scaling 1.0, so values near the f32 and i64 limits can be
// written without rounding.
constexpr double two_pow(int exponent) {
  return std::ldexp(1.0, exponent);
}

// Reinterprets raw bits as a double, which lets the tables name NaNs with a chosen sign, payload
// and quiet or signalling bit.
double f64_from_bits(std::uint64_t bits) {
  return std::bit_cast<double>(bits);
}

// One row of the integer rule: d and the expected result for each integer type.
struct IntegerRuleRow {
  // The input double converted by every column of the row.
  double d;
  // Each expected result is held as int64 so one row can cover every integer type, from u8 to i64.
  std::int64_t u8;
  std::int64_t u16;
  std::int64_t i16;
  std::int64_t i32;
  std::int64_t i64;
};

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The rows pin down round half to even first and saturation after: 32767.5 rounds to 32768, which
// u16 keeps but i16 clamps to 32767. -0.5 rounds to zero, and every NaN gives 0 whatever its sign
// or payload. 2^63 - 1024 is exact in f64 and converts to kI64Max - 1023, while 2^63 is already
// out of range and saturates.
const IntegerRuleRow kIntegerRule[] = {
    {2.5, 2, 2, 2, 2, 2},
    {3.5, 4, 4, 4, 4, 4},
    {-0.5, 0, 0, 0, 0, 0},
    {-2.5, 0, 0, -2, -2, -2},
    {-1.0, 0, 0, -1, -1, -1},
    {-1.5, 0, 0, -2, -2, -2},
    {255.5, 255, 256, 256, 256, 256},
    {300.7, 255, 301, 301, 301, 301},
    {32767.5, 255, 32768, 32767, 32768, 32768},
    {65535.5, 255, 65535, 32767, 65536, 65536},
    {2147483647.5, 255, 65535, 32767, 2147483647, 2147483648},
    {-2147483649.0, 0, 0, -32768, -2147483648, -2147483649},
    {1e30, 255, 65535, 32767, 2147483647, kI64Max},
    {-1e30, 0, 0, -32768, -2147483648, kI64Min},
    {kInf, 255, 65535, 32767, 2147483647, kI64Max},
    {-kInf, 0, 0, -32768, -2147483648, kI64Min},
    {f64_from_bits(0x7FF8000000000000), 0, 0, 0, 0, 0},
    {f64_from_bits(0xFFF8000000000001), 0, 0, 0, 0, 0},
    {f64_from_bits(0x7FF0000000000001), 0, 0, 0, 0, 0},
    {two_pow(63) - 1024, 255, 65535, 32767, 2147483647, kI64Max - 1023},
    {two_pow(63), 255, 65535, 32767, 2147483647, kI64Max},
    {-two_pow(63), 0, 0, -32768, -2147483648, kI64Min},
    {-two_pow(63) - 4096, 0, 0, -32768, -2147483648, kI64Min},
};

template <class T>
void expect_integer_rule(const IntegerRuleRow& row, std::int64_t expected) {
  const T got = element_from_f64<T>(row.d);
  EXPECT_EQ(static_cast<std::int64_t>(got), expected)
      << ElementTraits<T>::name << " from " << row.d;
}

TEST(ElementFromF64, IntegerRuleOnEveryWorkedExample) {
  for (const IntegerRuleRow& row : kIntegerRule) {
    expect_integer_rule<std::uint8_t>(row, row.u8);
    expect_integer_rule<std::uint16_t>(row, row.u16);
    expect_integer_rule<std::int16_t>(row, row.i16);
    expect_integer_rule<std::int32_t>(row, row.i32);
    expect_integer_rule<std::int64_t>(row, row.i64);
  }
}

struct NarrowingRow {
  double d;
  // The expected f32 bit pattern; comparing bits makes the sign of zero and of NaN count.
  std::uint32_t f32_bits;
};

TEST(ElementFromF64, NarrowsToTheNearestF32) {
  const double flt_max = std::numeric_limits<float>::max();
  // Halfway between FLT_MAX (2^128 - 2^104) and 2^128: the tie rounds to even, which is infinity,
  // while the next double below rounds to FLT_MAX.
  const double overflow_bound = two_pow(128) - two_pow(103);
  // Other ties behave the same way: 2^24 + 1 rounds to 2^24, and 2^-150, half the least subnormal,
  // rounds to +0 while anything above it gives bits 1. A NaN keeps its sign.
  const NarrowingRow rows[] = {
      {0.1, std::bit_cast<std::uint32_t>(0.1f)},
      {two_pow(24) + 1, std::bit_cast<std::uint32_t>(16777216.0f)},
      {3.4028235677973362e38, std::bit_cast<std::uint32_t>(3.4028234663852886e38f)},
      {std::nextafter(overflow_bound, 0.0), std::bit_cast<std::uint32_t>(float(flt_max))},
      {overflow_bound, 0x7F800000},
      {1e39, 0x7F800000},
      {-1e39, 0xFF800000},
      {kInf, 0x7F800000},
      {-kInf, 0xFF800000},
      {1e-46, 0x00000000},
      {-1e-46, 0x80000000},
      {two_pow(-150), 0x00000000},
      {std::nextafter(two_pow(-150), 1.0), 0x00000001},
      {f64_from_bits(0x7FF8000000000000), 0x7FC00000},
      {f64_from_bits(0xFFF8000000000000), 0xFFC00000},
  };
  for (const NarrowingRow& row : rows) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(element_from_f64<float>(row.d)), row.f32_bits) << row.d;
  }
}

// The list includes a negative NaN with a payload and a signalling NaN; the conversion must keep
// all of their bits.
TEST(ElementFromF64, F64IsUnchangedBitForBit) {
  for (std::uint64_t bits : {0x0000000000000000ull, 0x8000000000000000ull, 0x7FF8000000000000ull,
                             0xFFF0000000000123ull, 0x7FF4000000000001ull, 0x0000000000000001ull}) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(element_from_f64<double>(f64_from_bits(bits))), bits);
  }
}

TEST(ElementToF64, WidensExactlyExceptLargeI64) {
  // i64 widening rounds to nearest even: 2^53 + 1 is a tie and goes to 2^53, and 2^53 + 3 goes to
  // 2^53 + 4.
  EXPECT_EQ(element_to_f64<std::int64_t>((std::int64_t{1} << 53) + 1), two_pow(53));
  EXPECT_EQ(element_to_f64<std::int64_t>((std::int64_t{1} << 53) + 3), two_pow(53) + 4);
  EXPECT_EQ(element_to_f64<std::int64_t>(kI64Max), two_pow(63));
  // The sum is 2^54 only because each operand was already rounded when it was widened.
  EXPECT_EQ(element_to_f64<std::int64_t>((std::int64_t{1} << 53) + 1) +
                element_to_f64<std::int64_t>(std::int64_t{1} << 53),
            two_pow(54));
  EXPECT_EQ(element_to_f64<std::uint8_t>(255), 255.0);
  EXPECT_EQ(element_to_f64<std::uint16_t>(65535), 65535.0);
  EXPECT_EQ(element_to_f64<std::int16_t>(-32768), -32768.0);
  EXPECT_EQ(element_to_f64<std::int32_t>(-2147483647 - 1), -2147483648.0);
  // float widening is exact, so subnormals, the sign of zero and NaNs survive.
  const float subnormal = std::numeric_limits<float>::denorm_min();
  EXPECT_EQ(element_to_f64<float>(subnormal), static_cast<double>(subnormal));
  EXPECT_TRUE(std::signbit(element_to_f64<float>(-0.0f)));
  EXPECT_TRUE(std::isnan(element_to_f64<float>(std::numeric_limits<float>::quiet_NaN())));
}

TEST(NothingLeft, PositiveQuietNanOrZero) {
  EXPECT_EQ(std::bit_cast<std::uint32_t>(nothing_left<float>()), 0x7FC00000u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(nothing_left<double>()), 0x7FF8000000000000ull);
  EXPECT_EQ(nothing_left<std::uint8_t>(), 0);
  EXPECT_EQ(nothing_left<std::int64_t>(), 0);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(zero<float>()), 0u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(zero<double>()), 0u);
  EXPECT_EQ(zero<std::int16_t>(), 0);
}

TEST(Comparisons, OrderingEqualityAndNanTest) {
  EXPECT_TRUE(greater<std::uint16_t>(65535, 0));
  EXPECT_TRUE(greater<std::uint8_t>(255, 0));
  EXPECT_TRUE(less<std::int16_t>(-1, 1));
  EXPECT_TRUE(less<std::int64_t>(kI64Min, kI64Max));
  EXPECT_TRUE(greater<std::int64_t>(kI64Max, kI64Max - 1));  // not widened to f64
  // Signed zeros compare as neither greater nor less than each other.
  EXPECT_FALSE(greater<double>(0.0, -0.0));
  EXPECT_FALSE(less<double>(-0.0, 0.0));
  EXPECT_FALSE(greater<float>(std::nextafter(1.0f, 2.0f), std::nextafter(1.0f, 2.0f)));
  EXPECT_TRUE(greater<float>(std::nextafter(1.0f, 2.0f), 1.0f));

  // equals follows IEEE equality: ±0 are equal and a NaN never equals itself.
  EXPECT_TRUE(equals<double>(0.0, -0.0));
  EXPECT_TRUE(equals<float>(-0.0f, 0.0f));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(equals<double>(nan, nan));
  // A fill value is narrowed before it is compared: 0.1 matches the f32 0.1f,
  // while in f64 the widened 0.1f is another number.
  EXPECT_TRUE(equals<float>(0.1f, element_from_f64<float>(0.1)));
  // In f64 the conversion leaves 0.1 as it is, so it differs from the widened 0.1f.
  EXPECT_FALSE(equals<double>(static_cast<double>(0.1f), element_from_f64<double>(0.1)));
  EXPECT_TRUE(equals<std::uint8_t>(9, 9));

  // Any all-ones exponent with a nonzero mantissa counts as NaN, whatever the sign or the quiet
  // bit.
  for (std::uint64_t bits : {0x7FF8000000000000ull, 0xFFF8000000000000ull, 0x7FF0000000000001ull,
                             0x7FFFFFFFFFFFFFFFull}) {
    EXPECT_TRUE(is_nan(f64_from_bits(bits)));
  }
  EXPECT_TRUE(is_nan(std::bit_cast<float>(std::uint32_t{0xFF800001})));
  EXPECT_FALSE(is_nan(kInf));
  EXPECT_FALSE(is_nan(-0.0f));
  // An integer type is never NaN.
  EXPECT_FALSE(is_nan<std::int32_t>(0));
}

TEST(ElementTraits, NamesInTableOrder) {
  std::string names;
  // A templated lambda unpacks ElementTypes and folds over it, appending each name followed by a
  // space, which explains the trailing space expected below.
  [&]<class... Ts>(TypeList<Ts...>) {
    ((names += std::string(ElementTraits<Ts>::name) + " "), ...);
  }(ElementTypes{});
  EXPECT_EQ(names, "u8 u16 i16 i32 i64 f32 f64 ");
}

}  // namespace
}  // namespace morvanel
