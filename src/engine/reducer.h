// The window reducer: one window's elements in, one output value out.
//
// Both kernels use the same arithmetic on the same elements in the same order
// (row-major order of the window's own indices), which is what makes the row
// path and the window path agree bit for bit. The order fixes the rounding of
// sums, which of equal elements max and min keep, the NaN that ends a max or
// min walk and the element nearest returns.
//
// The arithmetic is written once, as the state of one window (a "lane") and
// its step per element. The batch kernels (window_batch.h), which both paths
// run, walk many lanes side by side, one window each, so that the dependency
// chain of one window's sum does not bound the throughput; `reduce_values`
// walks one lane over a cursor and serves the tests as the plain form of the
// same walks. The steps are branch-free selects, which is what lets the
// compiler run the lanes in SIMD registers. `select_lane` picks a call's lane
// once, for every window of the call.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/element_values.h"
#include "engine/reduce_request.h"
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
/// value, under the equality of T. The rule as stated, for the tests and for
/// reading: the kernels apply it as SkipTest, which the tests check against it.
template <Element T>
inline bool is_skipped(T x, const ReduceParams<T>& params) noexcept {
  if (!params.skipna) return false;
  if (is_nan(x)) return true;
  return params.fill_value.has_value() && equals(x, *params.fill_value);
}

/// Whether any element of a call can be skipped at all: with skipna, every
/// float element (it may be NaN), and an integer element only when there is
/// a fill value. Walks for calls that skip nothing drop the test and the
/// count.
template <Element T>
inline bool skips_anything(const ReduceParams<T>& params) noexcept {
  return params.skipna && (is_float_element<T> || params.fill_value.has_value());
}

/// is_skipped for a call with skips_anything, as one comparison per element.
/// An absent fill value of a float type becomes a NaN, which equals no
/// element, exactly like no fill value at all.
template <Element T>
struct SkipTest {
  T fill;

  explicit SkipTest(const ReduceParams<T>& params) noexcept
      : fill(params.fill_value.has_value() ? *params.fill_value : nothing_left<T>()) {}

  bool operator()(T x) const noexcept {
    if constexpr (is_float_element<T>) {
      return (x != x) | (x == fill);
    } else {
      return x == fill;
    }
  }
};

/// What mean, max and min give when every element was skipped.
template <Element T>
inline T nothing_taken(const ReduceParams<T>& params) noexcept {
  return params.fill_value.has_value() ? *params.fill_value : nothing_left<T>();
}

/// What finishing a walk needs of the call's settings, copied out of them
/// once: a kernel that read them through its ReduceParams while storing
/// results of the same type would have to read them again for every result
/// (the stores might change them), and could not finish its lanes in SIMD
/// registers.
template <Element T>
struct FinishRule {
  bool is_sum;
  T nothing;  // nothing_taken

  explicit FinishRule(const ReduceParams<T>& params) noexcept
      : is_sum(params.method == ReduceMethod::sum), nothing(nothing_taken(params)) {}
};

/// The result of mean or sum from the f64 sum of `taken` elements. Selects
/// rather than early returns, and the quotient computed whatever it is for,
/// so a batch's lanes finish in SIMD registers: a division under a condition
/// stays a scalar branch (it might trap), and an empty walk's quotient is
/// computed and then not used.
template <Element T, class Count>
inline T finish_accumulation(double sum, Count taken, const FinishRule<T>& rule) noexcept {
  const double quotient = sum / static_cast<double>(taken);
  const T value = element_from_f64<T>(rule.is_sum ? sum : quotient);
  const T empty = rule.is_sum ? zero<T>() : rule.nothing;
  return taken == Count{0} ? empty : value;
}

/// The accumulation walk of mean and sum for one window: a plain
/// left-to-right f64 sum from +0.0, no pairwise or compensated summation, so
/// the result is fixed by the visiting order alone. A skipped element leaves
/// the sum as it is (adding +0.0 instead would turn a -0.0 sum into +0.0).
/// Without skipping the count is the window's size, known to the caller.
///
/// The count is a `CountT`: u64 counts any window exactly. The batch kernels
/// count in f64 where the window has at most 2^53 elements (every count is
/// then exact and it is converted to f64 for the division anyway): a u64 has
/// no SIMD conversion to f64 before AVX-512, so a u64 count would finish a
/// batch's lanes one by one.
template <Element T, bool kSkip, class CountT = std::uint64_t>
struct AccumulationLane {
  static constexpr bool kEndsAtNaN = false;

  // No member initialisers: a batch's array of lanes is filled by start(),
  // never zeroed first. A value-initialised lane is the empty walk.
  // Without skipping there is no count at all: a lane of one f64 instead of
  // two halves the state a batch loads and stores per window row.
  struct NoCount {};
  using Count = std::conditional_t<kSkip, CountT, NoCount>;

  double sum;
  [[no_unique_address]] Count count;

  static AccumulationLane start(T /*first*/) noexcept { return {0.0, Count{}}; }

  void step(T x, const SkipTest<T>& skipped) noexcept {
    if constexpr (kSkip) {
      const bool skip = skipped(x);
      const double added = sum + element_to_f64(x);
      sum = skip ? sum : added;
      count += skip ? Count{0} : Count{1};
    } else {
      sum += element_to_f64(x);
    }
  }

  T finish(const FinishRule<T>& rule, std::uint64_t window_size) const noexcept {
    if constexpr (kSkip) {
      return finish_accumulation<T>(sum, count, rule);
    } else {
      return finish_accumulation<T>(sum, window_size, rule);
    }
  }
};

/// The most elements a window may have for the batch kernels to count its
/// taken elements in f64.
inline constexpr std::uint64_t kFloatCountLimit = std::uint64_t{1} << 53;

/// The accumulation walk for u8, u16 and i16 in a window too small for any
/// partial sum to leave the int32 range (kIntegerSumLimit elements): every
/// partial sum of the f64 walk is then an integer that f64 holds exactly, so
/// summing in int32 gives the same value, bit for bit, while a SIMD register
/// holds twice as many lanes and no element is converted. The count, at most
/// the window's size, is an int32 too: int32 converts to f64 in SIMD
/// registers, u32 does not.
///
/// Without skipping, two finishes need no f64 at all, which spares a small
/// window's finish the f64 division, rounding and saturation that would
/// otherwise cost more than its few additions:
/// - a mean over a window of 2^k elements, k >= 1: its f64 quotient
///   sum / 2^k is exact, so rounding it half to even is integer arithmetic
///   on the sum, and the mean of elements of T lies within T;
/// - a sum: it is an integer already, saturated to T's range.
enum class IntegerFinish : std::uint8_t { via_f64, shifted_mean, saturated_sum };

template <Element T, bool kSkip, IntegerFinish kFinish = IntegerFinish::via_f64>
struct IntegerAccumulationLane {
  static_assert(!kSkip || kFinish == IntegerFinish::via_f64, "the count decides when skipping");
  static constexpr bool kEndsAtNaN = false;

  struct NoCount {};
  using Count = std::conditional_t<kSkip, std::int32_t, NoCount>;

  std::int32_t sum;
  [[no_unique_address]] Count count;

  static IntegerAccumulationLane start(T /*first*/) noexcept { return {0, Count{}}; }

  void step(T x, const SkipTest<T>& skipped) noexcept {
    if constexpr (kSkip) {
      const bool skip = skipped(x);
      sum += skip ? 0 : static_cast<std::int32_t>(x);
      count += skip ? 0 : 1;
    } else {
      sum += static_cast<std::int32_t>(x);
    }
  }

  T finish(const FinishRule<T>& rule, std::uint64_t window_size) const noexcept {
    if constexpr (kFinish == IntegerFinish::saturated_sum) {
      const std::int32_t low = std::numeric_limits<T>::min();
      const std::int32_t high = std::numeric_limits<T>::max();
      return static_cast<T>(sum < low ? low : (sum > high ? high : sum));
    } else if constexpr (kFinish == IntegerFinish::shifted_mean) {
      // All in int32, selects rather than bools: GCC then keeps a batch of
      // u8 lanes in SIMD registers too.
      const int shift = std::countr_zero(window_size);
      const auto mask = static_cast<std::int32_t>(window_size - 1);
      const std::int32_t half = std::int32_t{1} << (shift - 1);
      const std::int32_t floor = sum >> shift;  // arithmetic: rounds toward -inf
      const std::int32_t rest = sum & mask;     // sum - floor * 2^k, two's complement
      const std::int32_t tie_up = rest == half ? (floor & 1) : 0;
      return static_cast<T>(floor + (rest > half ? 1 : tie_up));
    } else if constexpr (kSkip) {
      return finish_accumulation<T>(static_cast<double>(sum), count, rule);
    } else {
      return finish_accumulation<T>(static_cast<double>(sum), window_size, rule);
    }
  }
};

/// The largest window whose integer sums stay within int32 (0: none).
template <Element T>
inline constexpr std::uint64_t kIntegerSumLimit =
    is_float_element<T> || sizeof(T) > 2
        ? 0
        : static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) /
              std::max<std::uint64_t>(static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                                      static_cast<std::uint64_t>(-static_cast<std::int64_t>(
                                          std::numeric_limits<T>::min())));

/// The extreme walk of max (kMax) or min for one window. Comparisons are
/// strict and in T, so of equal elements the first stays (-0.0 before +0.0
/// stays -0.0).
///
/// Without skipping the lane starts from the window's first element and the
/// first NaN sticks: a NaN replaces a number, nothing replaces a NaN. That is
/// the walk that ends at the first NaN, without the exit, so lanes can run in
/// step. With skipping NaNs never get in, and `have` says whether anything
/// was taken.
template <Element T, bool kMax, bool kSkip>
struct ExtremeLane {
  /// The first NaN is the result: a single walk may stop there.
  static constexpr bool kEndsAtNaN = !kSkip && is_float_element<T>;

  /// An unsigned integer as wide as T, 0 or 1: a bool beside an f32 or f64
  /// would give the lanes' SIMD registers different lane counts, and GCC
  /// then leaves the loop scalar.
  using Flag = std::conditional_t<
      sizeof(T) == 1, std::uint8_t,
      std::conditional_t<sizeof(T) == 2, std::uint16_t,
                         std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

  T best;  // as for AccumulationLane: no member initialisers
  Flag have;

  static ExtremeLane start(T first) noexcept {
    if constexpr (kSkip) {
      return {T{}, 0};
    } else {
      return {first, 1};
    }
  }

  static bool better(T x, T best) noexcept { return kMax ? greater(x, best) : less(x, best); }

  void step(T x, const SkipTest<T>& skipped) noexcept {
    if constexpr (kSkip) {
      const bool skip = skipped(x);
      const bool take = !skip && (have == 0 || better(x, best));
      best = take ? x : best;
      have = skip ? have : Flag{1};
    } else if constexpr (is_float_element<T>) {
      const bool take = better(x, best) || (is_nan(x) && !is_nan(best));
      best = take ? x : best;
    } else {
      best = better(x, best) ? x : best;
    }
  }

  T finish(const FinishRule<T>& rule, std::uint64_t /*window_size*/) const noexcept {
    return have != 0 ? best : rule.nothing;
  }
};

/// The walks a call's windows can take, one lane type each (LaneType).
/// select_lane picks one per call, and every window of the call takes it.
enum class LaneKind : std::uint8_t {
  nearest,              // no walk: the window's first element
  f64_sum,              // AccumulationLane<T, false>: nothing skipped
  f64_sum_counted,      // AccumulationLane<T, true>: a u64 count, any window
  f64_sum_f64_counted,  // AccumulationLane<T, true, double>: windows of at most 2^53
  int32_sum,            // IntegerAccumulationLane<T, false>
  int32_sum_counted,    // IntegerAccumulationLane<T, true>
  int32_shifted_mean,   // IntegerAccumulationLane<T, false, shifted_mean>
  int32_saturated_sum,  // IntegerAccumulationLane<T, false, saturated_sum>
  max,                  // ExtremeLane<T, true, false>
  max_skipping,         // ExtremeLane<T, true, true>
  min,                  // ExtremeLane<T, false, false>
  min_skipping,         // ExtremeLane<T, false, true>
};
inline constexpr std::size_t kLaneKinds = static_cast<std::size_t>(LaneKind::min_skipping) + 1;

/// A window size that select_lane treats as unknown: it then picks only
/// lanes that are exact for every window (u64 counts, f64 sums).
inline constexpr std::uint64_t kAnyWindowSize = UINT64_MAX;

/// The lane of a call with these settings over windows of `window_size`
/// elements. The sums of narrow integers run in int32 while no partial sum
/// can leave it, skipping sums count in f64 while every count is exact there,
/// and every other call takes the general lane of its method.
template <Element T>
inline LaneKind select_lane(const ReduceParams<T>& params, std::uint64_t window_size) noexcept {
  const bool skip = skips_anything(params);
  switch (params.method) {
    case ReduceMethod::mean:
    case ReduceMethod::sum:
      if (kIntegerSumLimit<T> != 0 && window_size <= kIntegerSumLimit<T>) {
        if (skip) return LaneKind::int32_sum_counted;
        if (params.method == ReduceMethod::sum) return LaneKind::int32_saturated_sum;
        if (window_size >= 2 && std::has_single_bit(window_size)) {
          return LaneKind::int32_shifted_mean;
        }
        return LaneKind::int32_sum;
      }
      if (!skip) return LaneKind::f64_sum;
      return window_size <= kFloatCountLimit ? LaneKind::f64_sum_f64_counted
                                             : LaneKind::f64_sum_counted;
    case ReduceMethod::max:
      return skip ? LaneKind::max_skipping : LaneKind::max;
    case ReduceMethod::min:
      return skip ? LaneKind::min_skipping : LaneKind::min;
    case ReduceMethod::nearest:
      break;
  }
  return LaneKind::nearest;
}

namespace detail {
template <Element T, LaneKind kKind>
constexpr auto lane_type_of() noexcept {
  constexpr bool kNarrow = kIntegerSumLimit<T> != 0;
  if constexpr (kKind == LaneKind::f64_sum) {
    return std::type_identity<AccumulationLane<T, false>>{};
  } else if constexpr (kKind == LaneKind::f64_sum_counted) {
    return std::type_identity<AccumulationLane<T, true>>{};
  } else if constexpr (kKind == LaneKind::f64_sum_f64_counted) {
    return std::type_identity<AccumulationLane<T, true, double>>{};
  } else if constexpr (kNarrow && kKind == LaneKind::int32_sum) {
    return std::type_identity<IntegerAccumulationLane<T, false>>{};
  } else if constexpr (kNarrow && kKind == LaneKind::int32_sum_counted) {
    return std::type_identity<IntegerAccumulationLane<T, true>>{};
  } else if constexpr (kNarrow && kKind == LaneKind::int32_shifted_mean) {
    return std::type_identity<IntegerAccumulationLane<T, false, IntegerFinish::shifted_mean>>{};
  } else if constexpr (kNarrow && kKind == LaneKind::int32_saturated_sum) {
    return std::type_identity<IntegerAccumulationLane<T, false, IntegerFinish::saturated_sum>>{};
  } else if constexpr (kKind == LaneKind::max) {
    return std::type_identity<ExtremeLane<T, true, false>>{};
  } else if constexpr (kKind == LaneKind::max_skipping) {
    return std::type_identity<ExtremeLane<T, true, true>>{};
  } else if constexpr (kKind == LaneKind::min) {
    return std::type_identity<ExtremeLane<T, false, false>>{};
  } else if constexpr (kKind == LaneKind::min_skipping) {
    return std::type_identity<ExtremeLane<T, false, true>>{};
  } else {
    return std::type_identity<void>{};  // nearest, and the int32 lanes of wider types
  }
}
}  // namespace detail

/// The lane type of a kind, void for nearest (which has no walk) and for a
/// kind that T does not have (the int32 sums of types wider than 16 bits).
template <Element T, LaneKind kKind>
using LaneType = typename decltype(detail::lane_type_of<T, kKind>())::type;

/// Calls `body.template operator()<kKind>()` for the kind `kind`: the one
/// place where a kind chosen at run time becomes a lane type. Every kind
/// that T has is compiled; select_lane picks no other.
template <Element T, class Body>
void with_lane_kind(LaneKind kind, Body&& body) {
  const bool found = [&]<std::size_t... kIndex>(std::index_sequence<kIndex...>) {
    const auto call = [&]<LaneKind kKind>() {
      if constexpr (kKind == LaneKind::nearest || !std::is_void_v<LaneType<T, kKind>>) {
        if (kind != kKind) return false;
        body.template operator()<kKind>();
        return true;
      } else {
        return false;
      }
    };
    return (call.template operator()<static_cast<LaneKind>(kIndex)>() || ...);
  }(std::make_index_sequence<kLaneKinds>{});
  if (!found) [[unlikely]]
    fatal_error("the lane chosen for a call exists for its element type");
}

/// Reduces one window, given as a forward cursor in visiting order: the
/// single-window form of the walks, which only the tests call (the paths run
/// the same lanes through the batch kernels of window_batch.h). Nearest reads
/// exactly one element; max and min without skipna stop at the first NaN,
/// which is their result. The batch kernels read every element of a window
/// instead and keep that NaN, so both give the same value.
template <Element T, ElementCursor<T> Cursor>
inline T reduce_values(Cursor&& elements, const ReduceParams<T>& params) {
  T result{};
  with_lane_kind<T>(select_lane(params, kAnyWindowSize), [&]<LaneKind kKind>() {
    T x{};
    const bool any = elements.next(x);
    if constexpr (kKind == LaneKind::nearest) {
      if (!any) fatal_error("windows are never empty");
      result = x;
    } else {
      using Lane = LaneType<T, kKind>;
      if (!any) {
        result = Lane{}.finish(FinishRule<T>(params), 0);
        return;
      }
      const SkipTest<T> skipped(params);
      Lane lane = Lane::start(x);
      std::uint64_t size = 0;
      do {
        if constexpr (Lane::kEndsAtNaN) {
          if (is_nan(x)) {
            result = x;
            return;
          }
        }
        lane.step(x, skipped);
        ++size;
      } while (elements.next(x));
      result = lane.finish(FinishRule<T>(params), size);
    }
  });
  return result;
}

}  // namespace morvanel
