// The window reducer: one window's elements in, one output value out.
//
// Both kernels feed the same routine the same elements in the same order
// (row-major order of the window's own indices), which is what makes the row
// path and the window path agree bit for bit. The order fixes the rounding of
// sums, which of equal elements max and min keep, the NaN that ends a max or
// min walk and the element nearest returns.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>

#include "engine/element_types.h"
#include "engine/engine_records.h"
#include "runtime/fatal_error.h"

namespace morvanel {

/// A forward-only source of a window's elements: `next(x)` stores the next
/// element in x and returns true, or returns false at the end. Each element
/// is read at most once, so kernels can stream straight from the input.
template <class Cursor, class T>
concept ElementCursor = requires(Cursor& cursor, T& x) {
  { cursor.next(x) } -> std::same_as<bool>;
};

/// Whether mean, sum, max and min leave x out: nothing is skipped without
/// skipna; otherwise NaNs (float types) and elements equal to a present fill
/// value, under the equality of T.
template <Element T>
inline bool is_skipped(T x, const ReduceParams<T>& params) noexcept {
  if (!params.skipna) return false;
  if (is_nan(x)) return true;
  return params.fill_value.has_value() && equals(x, *params.fill_value);
}

namespace detail {

enum class Walk : std::uint8_t { accumulation, extreme, first_element };

/// Indexed by the method code.
inline constexpr std::array<Walk, 5> kWalkOfMethod = {
    Walk::accumulation,   // mean
    Walk::extreme,        // max
    Walk::extreme,        // min
    Walk::accumulation,   // sum
    Walk::first_element,  // nearest
};

/// What mean, max and min give when every element was skipped.
template <Element T>
inline T nothing_taken(const ReduceParams<T>& params) noexcept {
  return params.fill_value.has_value() ? *params.fill_value : nothing_left<T>();
}

// A plain left-to-right f64 sum from +0.0: no pairwise or compensated
// summation, so the result is fixed by the visiting order alone.
template <bool kIsSum, Element T, ElementCursor<T> Cursor>
inline T accumulate(Cursor& elements, const ReduceParams<T>& params) {
  double sum = 0.0;
  std::uint64_t count = 0;
  T x{};
  while (elements.next(x)) {
    if (is_skipped(x, params)) continue;
    sum += element_to_f64(x);
    ++count;
  }
  if constexpr (kIsSum) {
    return count == 0 ? zero<T>() : element_from_f64<T>(sum);
  } else {
    if (count == 0) return nothing_taken(params);
    return element_from_f64<T>(sum / static_cast<double>(count));
  }
}

// Strict comparisons keep the first of equal elements (-0.0 before +0.0 stays
// -0.0). Without skipna the first NaN is the answer, bit for bit, and the
// rest of the window is not read.
template <bool kIsMax, Element T, ElementCursor<T> Cursor>
inline T extreme(Cursor& elements, const ReduceParams<T>& params) {
  bool have_best = false;
  T best{};
  T x{};
  while (elements.next(x)) {
    if constexpr (is_float_element<T>) {
      if (!params.skipna && is_nan(x)) return x;
    }
    if (is_skipped(x, params)) continue;
    if (!have_best) {
      best = x;
      have_best = true;
    } else if (kIsMax ? greater(x, best) : less(x, best)) {
      best = x;
    }
  }
  return have_best ? best : nothing_taken(params);
}

}  // namespace detail

/// Reduces one window, given as a forward cursor in visiting order. The walk
/// is chosen once per window; nearest reads exactly one element.
template <Element T, ElementCursor<T> Cursor>
inline T reduce_values(Cursor&& elements, const ReduceParams<T>& params) {
  switch (detail::kWalkOfMethod[static_cast<std::uint8_t>(params.method)]) {
    case detail::Walk::accumulation:
      return params.method == ReduceMethod::sum ? detail::accumulate<true>(elements, params)
                                                : detail::accumulate<false>(elements, params);
    case detail::Walk::extreme:
      return params.method == ReduceMethod::max ? detail::extreme<true>(elements, params)
                                                : detail::extreme<false>(elements, params);
    case detail::Walk::first_element:
      break;
  }
  T first{};
  if (!elements.next(first)) fatal_error("windows are never empty");
  return first;
}

}  // namespace morvanel
