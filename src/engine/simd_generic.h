// The batch kernels' vector operations for any processor: 32-byte vectors
// as plain arrays, each operation a loop over the lanes.
//
// This file defines what every operation means; simd_avx2.h gives the same
// operations in AVX2 instructions, lane for lane and bit for bit, so that
// the kernels written over them (batch_kernels-inl.h) compute the same
// values on both. The compiler turns most of these loops into SSE2.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/element_values.h"

namespace morvanel::simd_generic {

inline constexpr std::size_t kVectorBytes = 32;

template <class T>
inline constexpr std::size_t kLanes = kVectorBytes / sizeof(T);

template <class T>
struct Vec {
  T lane[kLanes<T>];
};

namespace detail {
template <class T>
using Bits = std::conditional_t<
    sizeof(T) == 1, std::uint8_t,
    std::conditional_t<sizeof(T) == 2, std::uint16_t,
                       std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

template <class T>
T from_bits(Bits<T> bits) noexcept {
  return std::bit_cast<T>(bits);
}
template <class T>
Bits<T> to_bits(T x) noexcept {
  return std::bit_cast<Bits<T>>(x);
}
/// A mask lane: every bit set, or none.
template <class T>
T mask_lane(bool on) noexcept {
  return from_bits<T>(on ? static_cast<Bits<T>>(~Bits<T>{0}) : Bits<T>{0});
}
}  // namespace detail

template <class T>
inline Vec<T> load(const T* p) noexcept {
  Vec<T> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
inline void store(T* p, Vec<T> v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

template <class T>
inline Vec<T> splat(T x) noexcept {
  Vec<T> v;
  for (T& lane : v.lane)
    lane = x;
  return v;
}

/// The same bits seen as lanes of another type of the same vector size.
template <class U, class T>
inline Vec<U> reinterpret(Vec<T> v) noexcept {
  return std::bit_cast<Vec<U>>(v);
}

// Integer lanes wrap; the kernels choose lane types whose sums cannot.
template <class T>
inline Vec<T> add(Vec<T> a, Vec<T> b) noexcept {
  Vec<T> r;
  for (std::size_t i = 0; i < kLanes<T>; ++i) {
    if constexpr (std::is_floating_point_v<T>) {
      r.lane[i] = a.lane[i] + b.lane[i];
    } else {
      r.lane[i] = detail::from_bits<T>(
          static_cast<detail::Bits<T>>(detail::to_bits(a.lane[i]) + detail::to_bits(b.lane[i])));
    }
  }
  return r;
}

template <class T>
inline Vec<T> sub(Vec<T> a, Vec<T> b) noexcept {
  Vec<T> r;
  for (std::size_t i = 0; i < kLanes<T>; ++i) {
    if constexpr (std::is_floating_point_v<T>) {
      r.lane[i] = a.lane[i] - b.lane[i];
    } else {
      r.lane[i] = detail::from_bits<T>(
          static_cast<detail::Bits<T>>(detail::to_bits(a.lane[i]) - detail::to_bits(b.lane[i])));
    }
  }
  return r;
}

inline Vec<double> div(Vec<double> a, Vec<double> b) noexcept {
  Vec<double> r;
  for (std::size_t i = 0; i < kLanes<double>; ++i)
    r.lane[i] = a.lane[i] / b.lane[i];
  return r;
}

inline Vec<double> mul(Vec<double> a, Vec<double> b) noexcept {
  Vec<double> r;
  for (std::size_t i = 0; i < kLanes<double>; ++i)
    r.lane[i] = a.lane[i] * b.lane[i];
  return r;
}

template <class T>
inline Vec<T> bit_and(Vec<T> a, Vec<T> b) noexcept {
  Vec<T> r;
  for (std::size_t i = 0; i < kLanes<T>; ++i)
    r.lane[i] = detail::from_bits<T>(detail::to_bits(a.lane[i]) & detail::to_bits(b.lane[i]));
  return r;
}

template <class T>
inline Vec<T> bit_or(Vec<T> a, Vec<T> b) noexcept {
  Vec<T> r;
  for (std::size_t i = 0; i < kLanes<T>; ++i)
    r.lane[i] = detail::from_bits<T>(detail::to_bits(a.lane[i]) | detail::to_bits(b.lane[i]));
  return r;
}

/// ~mask & x.
template <class T>
inline Vec<T> and_not(Vec<T> mask, Vec<T> x) noexcept {
  Vec<T> r;
  for (std::size_t i = 0; i < kLanes<T>; ++i) {
    r.lane[i] = detail::from_bits<T>(
        static_cast<detail::Bits<T>>(~detail::to_bits(mask.lane[i]) & detail::to_bits(x.lane[i])));
  }
  return r;
}

/// mask ? a : b, lane by lane; every mask lane is all ones or zero.
template <class T>
inline Vec<T> select(Vec<T> mask, Vec<T> a, Vec<T> b) noexcept {
  return bit_or(bit_and(mask, a), and_not(mask, b));
}

/// Masks: all ones where the relation holds. The float relations are
/// ordered (false where a NaN is involved), as in C++.
template <class T>
inline Vec<T> equal(Vec<T> a, Vec<T> b) noexcept {
  Vec<T> r;
  for (std::size_t i = 0; i < kLanes<T>; ++i)
    r.lane[i] = detail::mask_lane<T>(a.lane[i] == b.lane[i]);
  return r;
}

/// a > b in T's own order: unsigned for u8 and u16, signed for the other
/// integers.
template <class T>
inline Vec<T> greater(Vec<T> a, Vec<T> b) noexcept {
  Vec<T> r;
  for (std::size_t i = 0; i < kLanes<T>; ++i)
    r.lane[i] = detail::mask_lane<T>(a.lane[i] > b.lane[i]);
  return r;
}

/// x is a NaN.
template <class T>
inline Vec<T> unordered(Vec<T> x) noexcept {
  Vec<T> r;
  for (std::size_t i = 0; i < kLanes<T>; ++i)
    r.lane[i] = detail::mask_lane<T>(x.lane[i] != x.lane[i]);
  return r;
}

/// x equals y, or either is a NaN.
template <class T>
inline Vec<T> equal_or_unordered(Vec<T> x, Vec<T> y) noexcept {
  Vec<T> r;
  for (std::size_t i = 0; i < kLanes<T>; ++i)
    r.lane[i] = detail::mask_lane<T>(!(x.lane[i] < y.lane[i]) && !(x.lane[i] > y.lane[i]));
  return r;
}

/// x is not a NaN.
template <class T>
inline Vec<T> ordered(Vec<T> x) noexcept {
  Vec<T> r;
  for (std::size_t i = 0; i < kLanes<T>; ++i)
    r.lane[i] = detail::mask_lane<T>(x.lane[i] == x.lane[i]);
  return r;
}

/// Neither is a NaN and they differ.
template <class T>
inline Vec<T> ordered_not_equal(Vec<T> x, Vec<T> y) noexcept {
  Vec<T> r;
  for (std::size_t i = 0; i < kLanes<T>; ++i) {
    const bool both = x.lane[i] == x.lane[i] && y.lane[i] == y.lane[i];
    r.lane[i] = detail::mask_lane<T>(both && x.lane[i] != y.lane[i]);
  }
  return r;
}

/// The larger of x and best, best where they are equal or either is a NaN:
/// the step of a max walk in which the element met first wins.
template <class T>
inline Vec<T> max_keep(Vec<T> best, Vec<T> x) noexcept {
  Vec<T> r;
  for (std::size_t i = 0; i < kLanes<T>; ++i)
    r.lane[i] = x.lane[i] > best.lane[i] ? x.lane[i] : best.lane[i];
  return r;
}

template <class T>
inline Vec<T> min_keep(Vec<T> best, Vec<T> x) noexcept {
  Vec<T> r;
  for (std::size_t i = 0; i < kLanes<T>; ++i)
    r.lane[i] = x.lane[i] < best.lane[i] ? x.lane[i] : best.lane[i];
  return r;
}

/// The lanes of the lower (lo) or upper (hi) half, each widened to the next
/// wider type: u8 to u16, u16 and i16 to i32, i32 and f32 to f64 (exactly).
template <class T>
struct Wider;
template <>
struct Wider<std::uint8_t> {
  using type = std::uint16_t;
};
template <>
struct Wider<std::uint16_t> {
  using type = std::int32_t;
};
template <>
struct Wider<std::int16_t> {
  using type = std::int32_t;
};
template <>
struct Wider<std::int32_t> {
  using type = double;
};
template <>
struct Wider<float> {
  using type = double;
};

template <class T>
inline Vec<typename Wider<T>::type> widen_lo(Vec<T> v) noexcept {
  using W = typename Wider<T>::type;
  Vec<W> r;
  for (std::size_t i = 0; i < kLanes<W>; ++i)
    r.lane[i] = static_cast<W>(v.lane[i]);
  return r;
}

template <class T>
inline Vec<typename Wider<T>::type> widen_hi(Vec<T> v) noexcept {
  using W = typename Wider<T>::type;
  Vec<W> r;
  for (std::size_t i = 0; i < kLanes<W>; ++i)
    r.lane[i] = static_cast<W>(v.lane[i + kLanes<W>]);
  return r;
}

/// The sums of neighbouring lanes, 2i and 2i + 1, each widened to the next
/// wider type (u8 to u16, u16 and i16 to i32), in order.
template <class T>
inline Vec<typename Wider<T>::type> pair_sums(Vec<T> v) noexcept {
  using W = typename Wider<T>::type;
  Vec<W> r;
  for (std::size_t i = 0; i < kLanes<W>; ++i)
    r.lane[i] = static_cast<W>(static_cast<W>(v.lane[2 * i]) + static_cast<W>(v.lane[2 * i + 1]));
  return r;
}

/// i64 to the nearest f64, ties to even, as element_to_f64 does.
inline Vec<double> to_f64(Vec<std::int64_t> v) noexcept {
  Vec<double> r;
  for (std::size_t i = 0; i < kLanes<double>; ++i)
    r.lane[i] = static_cast<double>(v.lane[i]);
  return r;
}

/// Four f32 from memory, each widened to f64 (exactly).
inline Vec<double> load_widened(const float* p) noexcept {
  Vec<double> r;
  for (std::size_t i = 0; i < kLanes<double>; ++i)
    r.lane[i] = static_cast<double>(p[i]);
  return r;
}

/// The even lanes of a and b within each half: (a0, b0, a2, b2).
inline Vec<double> unpack_even(Vec<double> a, Vec<double> b) noexcept {
  return {{a.lane[0], b.lane[0], a.lane[2], b.lane[2]}};
}

/// The odd lanes of a and b within each half: (a1, b1, a3, b3).
inline Vec<double> unpack_odd(Vec<double> a, Vec<double> b) noexcept {
  return {{a.lane[1], b.lane[1], a.lane[3], b.lane[3]}};
}

/// Lanes 1 and 2 of each half swapped: (v0, v2, v1, v3, v4, v6, v5, v7).
inline Vec<float> swap_middle_lanes(Vec<float> v) noexcept {
  return {{v.lane[0], v.lane[2], v.lane[1], v.lane[3], v.lane[4], v.lane[6], v.lane[5], v.lane[7]}};
}

/// Two vectors of f64 to one of f32, lo's lanes first, each to the nearest.
inline Vec<float> narrow_to_f32(Vec<double> lo, Vec<double> hi) noexcept {
  Vec<float> r;
  for (std::size_t i = 0; i < kLanes<double>; ++i) {
    r.lane[i] = static_cast<float>(lo.lane[i]);
    r.lane[i + kLanes<double>] = static_cast<float>(hi.lane[i]);
  }
  return r;
}

/// Two vectors of integral f64 values within the i32 range to one of i32.
inline Vec<std::int32_t> narrow_to_i32(Vec<double> lo, Vec<double> hi) noexcept {
  Vec<std::int32_t> r;
  for (std::size_t i = 0; i < kLanes<double>; ++i) {
    r.lane[i] = static_cast<std::int32_t>(lo.lane[i]);
    r.lane[i + kLanes<double>] = static_cast<std::int32_t>(hi.lane[i]);
  }
  return r;
}

/// Two vectors of wider lanes whose values lie within Narrow's range to one
/// of Narrow: u16 to u8, i32 to u16 or i16.
template <class Narrow, class Wide>
inline Vec<Narrow> narrow(Vec<Wide> lo, Vec<Wide> hi) noexcept {
  static_assert(sizeof(Wide) == 2 * sizeof(Narrow));
  Vec<Narrow> r;
  for (std::size_t i = 0; i < kLanes<Wide>; ++i) {
    r.lane[i] = static_cast<Narrow>(lo.lane[i]);
    r.lane[i + kLanes<Wide>] = static_cast<Narrow>(hi.lane[i]);
  }
  return r;
}

/// rint in the default rounding mode: to the nearest integral value, ties
/// to even.
inline Vec<double> round_even(Vec<double> v) noexcept {
  Vec<double> r;
  for (std::size_t i = 0; i < kLanes<double>; ++i)
    r.lane[i] = round_half_even(v.lane[i]);
  return r;
}

/// Shifts to the right by k bits: logical for unsigned lanes, arithmetic
/// for signed ones.
template <class T>
inline Vec<T> shift_right(Vec<T> v, int k) noexcept {
  Vec<T> r;
  for (std::size_t i = 0; i < kLanes<T>; ++i)
    r.lane[i] = static_cast<T>(v.lane[i] >> k);
  return r;
}

/// The elements at base[index[i]] for the lanes of T: the first kLanes<T>
/// entries of `index`, element offsets.
template <class T>
inline Vec<T> gather(const T* base, Vec<std::int32_t> index) noexcept {
  Vec<T> r;
  for (std::size_t i = 0; i < kLanes<T>; ++i)
    r.lane[i] = base[index.lane[i]];
  return r;
}

/// The elements of a then b picked by index: lane i is a[index[i]] where
/// index[i] < kLanes<T>, else b[index[i] - kLanes<T>] (index[i] below
/// 2 * kLanes<T>). For 64-bit T an element is two 32-bit index lanes:
/// 2k and 2k + 1 pick element k of a then b.
template <class T>
inline Vec<T> permute_two(Vec<T> a, Vec<T> b, Vec<std::int32_t> index) noexcept {
  Vec<T> r;
  for (std::size_t i = 0; i < kLanes<T>; ++i) {
    const std::int32_t at = sizeof(T) == 8 ? index.lane[2 * i] / 2 : index.lane[i];
    const auto k = static_cast<std::size_t>(at);
    r.lane[i] = k < kLanes<T> ? a.lane[k] : b.lane[k - kLanes<T>];
  }
  return r;
}

/// 32 bytes picked from two windows of 32 bytes, byte i of the result from
/// window i / 16, by the controls of a byte shuffle within 16-byte halves:
/// low[i] picks byte low[i] of the window's first 16 bytes, high[i] byte
/// high[i] of its last 16; a control with its top bit set picks 0, and the
/// two picks are or-ed.
inline Vec<std::uint8_t> pick_bytes(const std::uint8_t* window0, const std::uint8_t* window1,
                                    Vec<std::uint8_t> low, Vec<std::uint8_t> high) noexcept {
  Vec<std::uint8_t> r;
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint8_t* window = i < 16 ? window0 : window1;
    const std::uint8_t from_low = (low.lane[i] & 0x80) != 0 ? 0 : window[low.lane[i] & 15];
    const std::uint8_t from_high =
        (high.lane[i] & 0x80) != 0 ? 0 : window[16 + (high.lane[i] & 15)];
    r.lane[i] = static_cast<std::uint8_t>(from_low | from_high);
  }
  return r;
}

/// The square of kLanes<T> vectors transposed in place: lane j of vector i
/// becomes lane i of vector j. For 32-bit and 64-bit T.
template <class T>
inline void transpose_square(Vec<T>* v) noexcept {
  constexpr std::size_t kN = kLanes<T>;
  Vec<T> t[kN];
  for (std::size_t i = 0; i < kN; ++i) {
    for (std::size_t j = 0; j < kN; ++j)
      t[j].lane[i] = v[i].lane[j];
  }
  for (std::size_t i = 0; i < kN; ++i)
    v[i] = t[i];
}

/// Whether no bit of the mask is set.
template <class T>
inline bool none_set(Vec<T> mask) noexcept {
  for (std::size_t i = 0; i < kLanes<T>; ++i) {
    if (detail::to_bits(mask.lane[i]) != 0) return false;
  }
  return true;
}

/// Whether every bit of the mask is set.
template <class T>
inline bool all_set(Vec<T> mask) noexcept {
  for (std::size_t i = 0; i < kLanes<T>; ++i) {
    if (detail::to_bits(mask.lane[i]) != static_cast<detail::Bits<T>>(~detail::Bits<T>{0})) {
      return false;
    }
  }
  return true;
}

/// The even-indexed and the odd-indexed elements of the 2 * kLanes elements
/// of a then b, each in order.
template <class T>
inline void deinterleave(Vec<T> a, Vec<T> b, Vec<T>& even, Vec<T>& odd) noexcept {
  constexpr std::size_t kHalf = kLanes<T> / 2;
  Vec<T> e;
  Vec<T> o;
  for (std::size_t i = 0; i < kHalf; ++i) {
    e.lane[i] = a.lane[2 * i];
    o.lane[i] = a.lane[2 * i + 1];
    e.lane[i + kHalf] = b.lane[2 * i];
    o.lane[i + kHalf] = b.lane[2 * i + 1];
  }
  even = e;
  odd = o;
}

}  // namespace morvanel::simd_generic
