// The per-type value operations of the arithmetic: tests, comparisons and
// the conversions to and from f64.
//
// All of them rely on the default floating-point environment (round to
// nearest, ties to even; no traps; subnormals kept), in which the engine
// computes on every thread.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "vocabulary/element_type.h"

namespace morvanel {

/// NaN test; integer elements are never NaN.
template <Element T>
constexpr bool is_nan(T x) noexcept {
  if constexpr (is_float_element<T>) {
    return x != x;
  } else {
    return false;
  }
}

/// Equality with the fill value, in T's own width and precision (IEEE for the
/// float types: +0.0 equals -0.0, a NaN equals nothing).
template <Element T>
constexpr bool equals(T x, T y) noexcept {
  return x == y;
}

/// Strict ordering in T itself, never widened (IEEE ordered for the floats).
template <Element T>
constexpr bool greater(T x, T y) noexcept {
  return x > y;
}
template <Element T>
constexpr bool less(T x, T y) noexcept {
  return x < y;
}

/// Widening for mean and sum: exact for every type but i64, which rounds to
/// the nearest f64, ties to even.
template <Element T>
constexpr double element_to_f64(T x) noexcept {
  return static_cast<double>(x);
}

/// Saturation limits of the integer rule, as f64 values. The upper limit of
/// i64 is 2^63 (no f64 holds 2^63 - 1): an r at or above it saturates.
template <Element T>
  requires(!is_float_element<T>)
struct IntegerLimits {
  static constexpr double lower = static_cast<double>(std::numeric_limits<T>::min());
  static constexpr double upper = std::is_same_v<T, std::int64_t>
                                      ? 9223372036854775808.0
                                      : static_cast<double>(std::numeric_limits<T>::max());
};

/// rint (round to nearest, ties to even) without the library call, which the
/// baseline x86-64 target cannot inline and which cost more than the whole
/// reduction of a small integer window. Adding and taking away 2^52 (with the
/// sign of d) rounds exactly as rint does: in [2^52, 2^53) the f64 spacing is
/// 1, so the sum is rounded to an integer under the default rounding mode.
/// |d| >= 2^52, infinities and NaN are already integral or pass unchanged.
/// Only the sign of a zero result can differ from rint's, and the integer
/// conversion that follows does not see it.
/// Written as selects, not branches, so that a loop of conversions runs in
/// SIMD registers.
constexpr double round_half_even(double d) noexcept {
  constexpr double kTwo52 = 4503599627370496.0;
  const double shift = d < 0 ? -kTwo52 : kTwo52;
  const double rounded = (d + shift) - shift;
  return (d < kTwo52 && d > -kTwo52) ? rounded : d;
}

/// Conversion of an f64 to T: f64 unchanged; f32 rounded to nearest; the
/// integer types by rint (ties to even), NaN to 0, then saturated.
template <Element T>
inline T element_from_f64(double d) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return d;
  } else if constexpr (std::is_same_v<T, float>) {
    return static_cast<float>(d);
  } else {
    const double r = round_half_even(d);
    if constexpr (sizeof(T) < 8) {
      // Both limits are exact f64 values here, so clamping in f64 and
      // converting the integral result gives the saturated value; selects
      // again, so that finishing a batch of windows stays in SIMD registers.
      double clamped = r < IntegerLimits<T>::lower ? IntegerLimits<T>::lower : r;
      clamped = clamped > IntegerLimits<T>::upper ? IntegerLimits<T>::upper : clamped;
      return static_cast<T>(clamped == clamped ? clamped : 0.0);  // NaN gives 0
    } else {
      if (r != r) return 0;
      if (r <= IntegerLimits<T>::lower) return std::numeric_limits<T>::min();
      if (r >= IntegerLimits<T>::upper) return std::numeric_limits<T>::max();
      return static_cast<T>(r);
    }
  }
}

/// What mean, max and min give for a window with nothing left and no fill
/// value: the positive quiet NaN (a constant, never made by arithmetic) for
/// the float types, 0 for the integer types.
template <Element T>
constexpr T nothing_left() noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
  } else if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<float>(std::uint32_t{0x7FC00000});
  } else {
    return 0;
  }
}

/// +0.0 for the float types, 0 for the integer types.
template <Element T>
constexpr T zero() noexcept {
  return T{0};
}

}  // namespace morvanel
