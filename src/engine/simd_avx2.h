// The operations of simd_generic.h in AVX2 instructions, with the same
// meaning lane for lane and bit for bit. Every function is compiled for
// AVX2 and inlined into the kernels' AVX2 copy; nothing here runs unless
// the processor has AVX2 (batch_dispatch.cpp checks once).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Each function is always inlined and compiled with the avx2 target, so its instructions appear
// only inside callers that are themselves compiled for AVX2.
#define MORVANEL_AVX2 [[gnu::always_inline, gnu::target("avx2")]] inline

namespace morvanel::simd_avx2 {

inline constexpr std::size_t kVectorBytes = 32;

// One vector is 256 bits: 4 lanes of 64-bit types, 8 of 32-bit, 16 of 16-bit, 32 of bytes.
template <class T>
inline constexpr std::size_t kLanes = kVectorBytes / sizeof(T);

// Integer lanes of every width share __m256i; double and float have their own register types, so
// their intrinsics take raw without a cast.
template <class T>
struct Vec {
  __m256i raw;
};
template <>
struct Vec<double> {
  __m256d raw;
};
template <>
struct Vec<float> {
  __m256 raw;
};

template <class T>
using Raw = decltype(Vec<T>::raw);

namespace detail {
// Reinterprets the bits as an integer register; the casts emit no instruction and change no bit.
MORVANEL_AVX2 __m256i as_int(__m256d v) noexcept {
  return _mm256_castpd_si256(v);
}
MORVANEL_AVX2 __m256i as_int(__m256 v) noexcept {
  return _mm256_castps_si256(v);
}
MORVANEL_AVX2 __m256i as_int(__m256i v) noexcept {
  return v;
}

// The inverse of as_int, back to T's register type.
template <class T>
MORVANEL_AVX2 Raw<T> from_int(__m256i v) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return _mm256_castsi256_pd(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return _mm256_castsi256_ps(v);
  } else {
    return v;
  }
}
}  // namespace detail

// Unaligned: p needs no 32-byte alignment; kLanes<T> elements are read.
template <class T>
MORVANEL_AVX2 Vec<T> load(const T* p) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return {_mm256_loadu_pd(p)};
  } else if constexpr (std::is_same_v<T, float>) {
    return {_mm256_loadu_ps(p)};
  } else {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))};
  }
}

template <class T>
MORVANEL_AVX2 void store(T* p, Vec<T> v) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    _mm256_storeu_pd(p, v.raw);
  } else if constexpr (std::is_same_v<T, float>) {
    _mm256_storeu_ps(p, v.raw);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v.raw);
  }
}

// The set1 intrinsics take signed arguments, so integer values go through a signed type of the
// same width with their bits kept: u8 200 becomes the byte 0xC8.
template <class T>
MORVANEL_AVX2 Vec<T> splat(T x) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return {_mm256_set1_pd(x)};
  } else if constexpr (std::is_same_v<T, float>) {
    return {_mm256_set1_ps(x)};
  } else if constexpr (sizeof(T) == 1) {
    return {_mm256_set1_epi8(static_cast<char>(x))};
  } else if constexpr (sizeof(T) == 2) {
    return {_mm256_set1_epi16(static_cast<short>(x))};
  } else if constexpr (sizeof(T) == 4) {
    return {_mm256_set1_epi32(static_cast<int>(x))};
  } else {
    return {_mm256_set1_epi64x(static_cast<long long>(x))};
  }
}

template <class U, class T>
MORVANEL_AVX2 Vec<U> reinterpret(Vec<T> v) noexcept {
  return {detail::from_int<U>(detail::as_int(v.raw))};
}

// Integer lanes wrap modulo 2^bits, the same for signed and unsigned: u8 250 + 10 gives 4.
template <class T>
MORVANEL_AVX2 Vec<T> add(Vec<T> a, Vec<T> b) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return {_mm256_add_pd(a.raw, b.raw)};
  } else if constexpr (std::is_same_v<T, float>) {
    return {_mm256_add_ps(a.raw, b.raw)};
  } else if constexpr (sizeof(T) == 1) {
    return {_mm256_add_epi8(a.raw, b.raw)};
  } else if constexpr (sizeof(T) == 2) {
    return {_mm256_add_epi16(a.raw, b.raw)};
  } else if constexpr (sizeof(T) == 4) {
    return {_mm256_add_epi32(a.raw, b.raw)};
  } else {
    return {_mm256_add_epi64(a.raw, b.raw)};
  }
}

// Integer lanes wrap as in add: u8 3 - 5 gives 254.
template <class T>
MORVANEL_AVX2 Vec<T> sub(Vec<T> a, Vec<T> b) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return {_mm256_sub_pd(a.raw, b.raw)};
  } else if constexpr (std::is_same_v<T, float>) {
    return {_mm256_sub_ps(a.raw, b.raw)};
  } else if constexpr (sizeof(T) == 1) {
    return {_mm256_sub_epi8(a.raw, b.raw)};
  } else if constexpr (sizeof(T) == 2) {
    return {_mm256_sub_epi16(a.raw, b.raw)};
  } else if constexpr (sizeof(T) == 4) {
    return {_mm256_sub_epi32(a.raw, b.raw)};
  } else {
    return {_mm256_sub_epi64(a.raw, b.raw)};
  }
}

// Division and multiplication exist here only for double lanes.
MORVANEL_AVX2 Vec<double> div(Vec<double> a, Vec<double> b) noexcept {
  return {_mm256_div_pd(a.raw, b.raw)};
}

MORVANEL_AVX2 Vec<double> mul(Vec<double> a, Vec<double> b) noexcept {
  return {_mm256_mul_pd(a.raw, b.raw)};
}

template <class T>
MORVANEL_AVX2 Vec<T> bit_and(Vec<T> a, Vec<T> b) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return {_mm256_and_pd(a.raw, b.raw)};
  } else if constexpr (std::is_same_v<T, float>) {
    return {_mm256_and_ps(a.raw, b.raw)};
  } else {
    return {_mm256_and_si256(a.raw, b.raw)};
  }
}

template <class T>
MORVANEL_AVX2 Vec<T> bit_or(Vec<T> a, Vec<T> b) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return {_mm256_or_pd(a.raw, b.raw)};
  } else if constexpr (std::is_same_v<T, float>) {
    return {_mm256_or_ps(a.raw, b.raw)};
  } else {
    return {_mm256_or_si256(a.raw, b.raw)};
  }
}

// The first operand is the one complemented: the result is ~mask & x.
template <class T>
MORVANEL_AVX2 Vec<T> and_not(Vec<T> mask, Vec<T> x) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return {_mm256_andnot_pd(mask.raw, x.raw)};
  } else if constexpr (std::is_same_v<T, float>) {
    return {_mm256_andnot_ps(mask.raw, x.raw)};
  } else {
    return {_mm256_andnot_si256(mask.raw, x.raw)};
  }
}

// Lanes whose mask is set take a, the others b. blendv reads only the top bit of each lane (of
// each byte for integers), so a mask must set all bits of a lane or none, as the compares here do.
template <class T>
MORVANEL_AVX2 Vec<T> select(Vec<T> mask, Vec<T> a, Vec<T> b) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return {_mm256_blendv_pd(b.raw, a.raw, mask.raw)};
  } else if constexpr (std::is_same_v<T, float>) {
    return {_mm256_blendv_ps(b.raw, a.raw, mask.raw)};
  } else {
    return {_mm256_blendv_epi8(b.raw, a.raw, mask.raw)};
  }
}

// Float compares are ordered, so a NaN lane is never equal, not even to itself; an equal lane has
// all its bits set.
template <class T>
MORVANEL_AVX2 Vec<T> equal(Vec<T> a, Vec<T> b) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return {_mm256_cmp_pd(a.raw, b.raw, _CMP_EQ_OQ)};
  } else if constexpr (std::is_same_v<T, float>) {
    return {_mm256_cmp_ps(a.raw, b.raw, _CMP_EQ_OQ)};
  } else if constexpr (sizeof(T) == 1) {
    return {_mm256_cmpeq_epi8(a.raw, b.raw)};
  } else if constexpr (sizeof(T) == 2) {
    return {_mm256_cmpeq_epi16(a.raw, b.raw)};
  } else if constexpr (sizeof(T) == 4) {
    return {_mm256_cmpeq_epi32(a.raw, b.raw)};
  } else {
    return {_mm256_cmpeq_epi64(a.raw, b.raw)};
  }
}

// AVX2 compares only signed integers. For u8 and u16 the sign bit is flipped in both operands
// first, mapping unsigned order onto signed: u8 200 and 100 become 72 and -28, and 72 > -28.
template <class T>
MORVANEL_AVX2 Vec<T> greater(Vec<T> a, Vec<T> b) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return {_mm256_cmp_pd(a.raw, b.raw, _CMP_GT_OQ)};
  } else if constexpr (std::is_same_v<T, float>) {
    return {_mm256_cmp_ps(a.raw, b.raw, _CMP_GT_OQ)};
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
    return {_mm256_cmpgt_epi8(_mm256_xor_si256(a.raw, bias), _mm256_xor_si256(b.raw, bias))};
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000));
    return {_mm256_cmpgt_epi16(_mm256_xor_si256(a.raw, bias), _mm256_xor_si256(b.raw, bias))};
  } else if constexpr (sizeof(T) == 2) {
    return {_mm256_cmpgt_epi16(a.raw, b.raw)};
  } else if constexpr (sizeof(T) == 4) {
    return {_mm256_cmpgt_epi32(a.raw, b.raw)};
  } else {
    return {_mm256_cmpgt_epi64(a.raw, b.raw)};
  }
}

// All bits set where the lane is NaN, the only value unordered with itself.
template <class T>
MORVANEL_AVX2 Vec<T> unordered(Vec<T> x) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return {_mm256_cmp_pd(x.raw, x.raw, _CMP_UNORD_Q)};
  } else {
    return {_mm256_cmp_ps(x.raw, x.raw, _CMP_UNORD_Q)};
  }
}

// Set where x equals y or either is NaN: the exact complement of ordered_not_equal.
template <class T>
MORVANEL_AVX2 Vec<T> equal_or_unordered(Vec<T> x, Vec<T> y) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return {_mm256_cmp_pd(x.raw, y.raw, _CMP_EQ_UQ)};
  } else {
    return {_mm256_cmp_ps(x.raw, y.raw, _CMP_EQ_UQ)};
  }
}

template <class T>
MORVANEL_AVX2 Vec<T> ordered(Vec<T> x) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return {_mm256_cmp_pd(x.raw, x.raw, _CMP_ORD_Q)};
  } else {
    return {_mm256_cmp_ps(x.raw, x.raw, _CMP_ORD_Q)};
  }
}

// Set only where neither lane is NaN and the two differ.
template <class T>
MORVANEL_AVX2 Vec<T> ordered_not_equal(Vec<T> x, Vec<T> y) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return {_mm256_cmp_pd(x.raw, y.raw, _CMP_NEQ_OQ)};
  } else {
    return {_mm256_cmp_ps(x.raw, y.raw, _CMP_NEQ_OQ)};
  }
}

// MAX and MIN return their second operand where the first is not greater
// (smaller), NaNs included: with the element first, the best so far stays.
template <class T>
MORVANEL_AVX2 Vec<T> max_keep(Vec<T> best, Vec<T> x) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return {_mm256_max_pd(x.raw, best.raw)};
  } else if constexpr (std::is_same_v<T, float>) {
    return {_mm256_max_ps(x.raw, best.raw)};
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return {_mm256_max_epu8(x.raw, best.raw)};
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return {_mm256_max_epu16(x.raw, best.raw)};
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return {_mm256_max_epi16(x.raw, best.raw)};
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return {_mm256_max_epi32(x.raw, best.raw)};
  } else {
    // There is no 64-bit max instruction: x is taken only where it is strictly greater, so ties
    // keep best, as MAX does.
    return {_mm256_blendv_epi8(best.raw, x.raw, _mm256_cmpgt_epi64(x.raw, best.raw))};
  }
}

template <class T>
MORVANEL_AVX2 Vec<T> min_keep(Vec<T> best, Vec<T> x) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return {_mm256_min_pd(x.raw, best.raw)};
  } else if constexpr (std::is_same_v<T, float>) {
    return {_mm256_min_ps(x.raw, best.raw)};
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return {_mm256_min_epu8(x.raw, best.raw)};
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return {_mm256_min_epu16(x.raw, best.raw)};
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return {_mm256_min_epi16(x.raw, best.raw)};
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return {_mm256_min_epi32(x.raw, best.raw)};
  } else {
    // The compare turned round: x replaces best only where best is strictly greater.
    return {_mm256_blendv_epi8(best.raw, x.raw, _mm256_cmpgt_epi64(best.raw, x.raw))};
  }
}

// The lane type each type widens into, which holds every value of the narrow one: u8 to u16, u16
// and i16 to i32 (65535 fits), i32 and float to double.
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

namespace detail {
// Converts half of the lanes, the low or high 128 bits, to Wider<T>, which then fills a whole
// register: 16 u8 lanes become 16 u16 lanes, 4 i32 or float lanes become 4 doubles. Unsigned types
// are zero-extended, i16 sign-extended.
template <class T>
MORVANEL_AVX2 Vec<typename Wider<T>::type> widen_half(Vec<T> v, bool high) noexcept {
  if constexpr (std::is_same_v<T, float>) {
    return {
        _mm256_cvtps_pd(high ? _mm256_extractf128_ps(v.raw, 1) : _mm256_castps256_ps128(v.raw))};
  } else {
    const __m128i half = high ? _mm256_extracti128_si256(v.raw, 1) : _mm256_castsi256_si128(v.raw);
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      return {_mm256_cvtepu8_epi16(half)};
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      return {_mm256_cvtepu16_epi32(half)};
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
      return {_mm256_cvtepi16_epi32(half)};
    } else {
      return {_mm256_cvtepi32_pd(half)};
    }
  }
}
}  // namespace detail

// widen_lo takes the first half of the lanes, widen_hi the second.
template <class T>
MORVANEL_AVX2 Vec<typename Wider<T>::type> widen_lo(Vec<T> v) noexcept {
  return detail::widen_half(v, false);
}

template <class T>
MORVANEL_AVX2 Vec<typename Wider<T>::type> widen_hi(Vec<T> v) noexcept {
  return detail::widen_half(v, true);
}

// Lane k of the result is lanes 2k and 2k + 1 added in the wider type.
template <class T>
MORVANEL_AVX2 Vec<typename Wider<T>::type> pair_sums(Vec<T> v) noexcept {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    // u8 times 1 as i8, pairs added into i16: at most 510, never saturated.
    return {_mm256_maddubs_epi16(v.raw, _mm256_set1_epi8(1))};
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    // Each i16 times 1, neighbouring products added into i32, so the sums are exact.
    return {_mm256_madd_epi16(v.raw, _mm256_set1_epi16(1))};
  } else {
    // There is no unsigned 16-bit madd: the mask keeps the even lane of each 32-bit pair, the
    // shift brings down the odd one, and their 32-bit sum is at most 131070.
    static_assert(std::is_same_v<T, std::uint16_t>);
    return {_mm256_add_epi32(_mm256_and_si256(v.raw, _mm256_set1_epi32(0xFFFF)),
                             _mm256_srli_epi32(v.raw, 16))};
  }
}

// AVX2 has no conversion from i64. Each half is turned into an exact f64
// through the bits of a double whose last place is its unit (2^52 + low
// half, 2^84 + high half * 2^32, the high half biased to be unsigned), so
// the one final addition rounds the exact value once, to the nearest.
MORVANEL_AVX2 Vec<double> to_f64(Vec<std::int64_t> v) noexcept {
  const __m256i low = _mm256_and_si256(v.raw, _mm256_set1_epi64x(0xFFFFFFFF));
  const __m256d low_f64 = _mm256_sub_pd(
      _mm256_castsi256_pd(_mm256_or_si256(low, _mm256_set1_epi64x(0x4330000000000000))),
      _mm256_set1_pd(0x1p52));
  const __m256i high =
      _mm256_xor_si256(_mm256_srli_epi64(v.raw, 32), _mm256_set1_epi64x(0x80000000));
  const __m256d high_f64 = _mm256_sub_pd(
      _mm256_castsi256_pd(_mm256_or_si256(high, _mm256_set1_epi64x(0x4530000000000000))),
      _mm256_set1_pd(0x1.000008p84));  // 2^84 + 2^63
  // Worked for -1: low gives 4294967295; high is -1, biased to 0x7FFFFFFF, which gives (2^31 - 1)
  // * 2^32 - 2^63 = -2^32; the sum is -1.
  return {_mm256_add_pd(high_f64, low_f64)};
}

// Reads only 4 floats (16 bytes) and converts each exactly to a double.
MORVANEL_AVX2 Vec<double> load_widened(const float* p) noexcept {
  return {_mm256_cvtps_pd(_mm_loadu_ps(p))};
}

// Within each 128-bit half: the result is a0 b0 a2 b2, and unpack_odd's a1 b1 a3 b3.
MORVANEL_AVX2 Vec<double> unpack_even(Vec<double> a, Vec<double> b) noexcept {
  return {_mm256_unpacklo_pd(a.raw, b.raw)};
}

MORVANEL_AVX2 Vec<double> unpack_odd(Vec<double> a, Vec<double> b) noexcept {
  return {_mm256_unpackhi_pd(a.raw, b.raw)};
}

// 0xD8 selects lanes 0, 2, 1, 3 within each 128-bit half, giving v0 v2 v1 v3 v4 v6 v5 v7.
MORVANEL_AVX2 Vec<float> swap_middle_lanes(Vec<float> v) noexcept {
  return {_mm256_permute_ps(v.raw, 0xD8)};
}

// lo's four doubles fill lanes 0 to 3 and hi's lanes 4 to 7, each rounded to float in the current
// rounding mode.
MORVANEL_AVX2 Vec<float> narrow_to_f32(Vec<double> lo, Vec<double> hi) noexcept {
  return {_mm256_set_m128(_mm256_cvtpd_ps(hi.raw), _mm256_cvtpd_ps(lo.raw))};
}

// Truncates toward zero: 2.9 gives 2 and -2.9 gives -2; a value outside the i32 range, or NaN,
// gives 0x80000000.
MORVANEL_AVX2 Vec<std::int32_t> narrow_to_i32(Vec<double> lo, Vec<double> hi) noexcept {
  return {_mm256_set_m128i(_mm256_cvttpd_epi32(hi.raw), _mm256_cvttpd_epi32(lo.raw))};
}

// The packs work within each 128-bit half; the permute puts the quarters
// back in lane order.
template <class Narrow, class Wide>
MORVANEL_AVX2 Vec<Narrow> narrow(Vec<Wide> lo, Vec<Wide> hi) noexcept {
  static_assert(sizeof(Wide) == 2 * sizeof(Narrow));
  __m256i packed;
  if constexpr (sizeof(Narrow) == 1) {
    // The packs saturate: to u8 and u16, values below 0 become 0 and values above the top become
    // the top (300 gives 255 for u8); to i16 they saturate signed.
    packed = _mm256_packus_epi16(lo.raw, hi.raw);
  } else if constexpr (std::is_same_v<Narrow, std::uint16_t>) {
    packed = _mm256_packus_epi32(lo.raw, hi.raw);
  } else {
    packed = _mm256_packs_epi32(lo.raw, hi.raw);
  }
  // The packs leave the quarters as lo's first, hi's first, lo's second, hi's second; 0xD8 takes
  // them in the order 0, 2, 1, 3.
  return {_mm256_permute4x64_epi64(packed, 0xD8)};
}

// Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4; no floating-point exception is
// raised.
MORVANEL_AVX2 Vec<double> round_even(Vec<double> v) noexcept {
  return {_mm256_round_pd(v.raw, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)};
}

// Every lane shifts by the same k. Unsigned types shift in zeros, signed ones copy the sign bit:
// i16 -8 shifted by 1 gives -4. A k of the lane width or more gives 0 for unsigned lanes and 0 or
// -1 for signed ones.
template <class T>
MORVANEL_AVX2 Vec<T> shift_right(Vec<T> v, int k) noexcept {
  const __m128i count = _mm_cvtsi32_si128(k);
  if constexpr (std::is_same_v<T, std::uint16_t>) {
    return {_mm256_srl_epi16(v.raw, count)};
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return {_mm256_sra_epi16(v.raw, count)};
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return {_mm256_srl_epi32(v.raw, count)};
  } else {
    static_assert(std::is_same_v<T, std::int32_t>);
    return {_mm256_sra_epi32(v.raw, count)};
  }
}

// The masked forms, from zeros: the plain ones start from an undefined
// vector, which GCC 12 reports as maybe used uninitialized.
template <class T>
MORVANEL_AVX2 Vec<T> gather(const T* base, Vec<std::int32_t> index) noexcept {
  // Comparing index with itself sets every mask bit, so every lane is gathered. The scale is
  // sizeof(T), so each index counts elements from base; for 8-byte types only the low four indices
  // are used.
  const __m256i all = _mm256_cmpeq_epi32(index.raw, index.raw);
  if constexpr (std::is_same_v<T, float>) {
    return {_mm256_mask_i32gather_ps(_mm256_setzero_ps(), base, index.raw, _mm256_castsi256_ps(all),
                                     4)};
  } else if constexpr (std::is_same_v<T, double>) {
    return {_mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, _mm256_castsi256_si128(index.raw),
                                     _mm256_castsi256_pd(all), 8)};
  } else if constexpr (sizeof(T) == 4) {
    return {_mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(base),
                                        index.raw, all, 4)};
  } else {
    static_assert(sizeof(T) == 8);
    return {_mm256_mask_i32gather_epi64(_mm256_setzero_si256(),
                                        reinterpret_cast<const long long*>(base),
                                        _mm256_castsi256_si128(index.raw), all, 8)};
  }
}

// Both permutes see only the low three bits of each index; its bit 3,
// shifted to the sign, picks b.
template <class T>
MORVANEL_AVX2 Vec<T> permute_two(Vec<T> a, Vec<T> b, Vec<std::int32_t> index) noexcept {
  const __m256 x = _mm256_castsi256_ps(detail::as_int(a.raw));
  const __m256 y = _mm256_castsi256_ps(detail::as_int(b.raw));
  const __m256 from_a = _mm256_permutevar8x32_ps(x, index.raw);
  const __m256 from_b = _mm256_permutevar8x32_ps(y, index.raw);
  // Example: index 10 is 0b1010; both permutes use its low bits, 2, and the shift by 28 moves bit
  // 3 into the sign bit, so the lane takes b's lane 2. Indices 0 to 7 pick a's lanes, 8 to 15 b's,
  // moved as 32-bit lanes.
  const __m256 picks_b = _mm256_castsi256_ps(_mm256_slli_epi32(index.raw, 28));
  return {detail::from_int<T>(_mm256_castps_si256(_mm256_blendv_ps(from_a, from_b, picks_b)))};
}

// Loads 32 bytes at each window. The result's low 16 bytes come from window0 and its high 16 from
// window1, each picked by low from a window's first 16 bytes and by high from its last 16.
MORVANEL_AVX2 Vec<std::uint8_t> pick_bytes(const std::uint8_t* window0, const std::uint8_t* window1,
                                           Vec<std::uint8_t> low, Vec<std::uint8_t> high) noexcept {
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window0));
  const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window1));
  // Each window's first 16 bytes in one register, their last 16 in another.
  const __m256i lows = _mm256_permute2x128_si256(first, second, 0x20);
  const __m256i highs = _mm256_permute2x128_si256(first, second, 0x31);
  // pshufb gives 0 for a byte whose index has its top bit set, so for each byte one of low and
  // high can supply it while the other adds nothing to the OR.
  return {
      _mm256_or_si256(_mm256_shuffle_epi8(lows, low.raw), _mm256_shuffle_epi8(highs, high.raw))};
}

// Transposes a square of vectors in place, 8 vectors of 8 32-bit lanes or 4 of 4 64-bit lanes:
// afterwards lane j of v[i] holds what lane i of v[j] held.
template <class T>
MORVANEL_AVX2 void transpose_square(Vec<T>* v) noexcept {
  if constexpr (sizeof(T) == 4) {
    __m256 r[8];
    for (int i = 0; i < 8; ++i)
      r[i] = _mm256_castsi256_ps(detail::as_int(v[i].raw));
    __m256 a[8];
    // Interleaves row pairs within each 128-bit half: the low half of a[0] is r0[0] r1[0] r0[1]
    // r1[1].
    for (int i = 0; i < 8; i += 2) {
      a[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
      a[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    __m256 b[8];
    // The shuffles gather four-element column pieces of rows i to i + 3 in each half: 0x44 takes
    // each source's low pair, 0xEE its high pair.
    for (int i = 0; i < 8; i += 4) {
      b[i] = _mm256_shuffle_ps(a[i], a[i + 2], 0x44);
      b[i + 1] = _mm256_shuffle_ps(a[i], a[i + 2], 0xEE);
      b[i + 2] = _mm256_shuffle_ps(a[i + 1], a[i + 3], 0x44);
      b[i + 3] = _mm256_shuffle_ps(a[i + 1], a[i + 3], 0xEE);
    }
    // Each output joins the low halves (0x20) or the high halves (0x31) of b[i] and b[i + 4], the
    // rows 0 to 3 and rows 4 to 7 pieces of one column.
    for (int i = 0; i < 4; ++i) {
      v[i] = {
          detail::from_int<T>(_mm256_castps_si256(_mm256_permute2f128_ps(b[i], b[i + 4], 0x20)))};
      v[i + 4] = {
          detail::from_int<T>(_mm256_castps_si256(_mm256_permute2f128_ps(b[i], b[i + 4], 0x31)))};
    }
  } else {
    static_assert(sizeof(T) == 8);
    __m256d r[4];
    for (int i = 0; i < 4; ++i)
      r[i] = _mm256_castsi256_pd(detail::as_int(v[i].raw));
    // The 64-bit square: the unpacks pair neighbouring rows, and the permutes join the pairs of
    // rows 0 and 1 with those of rows 2 and 3.
    const __m256d a0 = _mm256_unpacklo_pd(r[0], r[1]);
    const __m256d a1 = _mm256_unpackhi_pd(r[0], r[1]);
    const __m256d a2 = _mm256_unpacklo_pd(r[2], r[3]);
    const __m256d a3 = _mm256_unpackhi_pd(r[2], r[3]);
    v[0] = {detail::from_int<T>(_mm256_castpd_si256(_mm256_permute2f128_pd(a0, a2, 0x20)))};
    v[1] = {detail::from_int<T>(_mm256_castpd_si256(_mm256_permute2f128_pd(a1, a3, 0x20)))};
    v[2] = {detail::from_int<T>(_mm256_castpd_si256(_mm256_permute2f128_pd(a0, a2, 0x31)))};
    v[3] = {detail::from_int<T>(_mm256_castpd_si256(_mm256_permute2f128_pd(a1, a3, 0x31)))};
  }
}

template <class T>
MORVANEL_AVX2 bool none_set(Vec<T> mask) noexcept {
  const __m256i bits = detail::as_int(mask.raw);
  // testz is 1 when bits AND bits is zero: true only if no bit of any lane is set.
  return _mm256_testz_si256(bits, bits) != 0;
}

template <class T>
MORVANEL_AVX2 bool all_set(Vec<T> mask) noexcept {
  const __m256i bits = detail::as_int(mask.raw);
  // testc is 1 when the all-ones vector has no bit that bits lacks: true only if every bit is set.
  return _mm256_testc_si256(bits, _mm256_cmpeq_epi32(bits, bits)) != 0;
}

namespace detail {
// Reorders the 64-bit quarters to 0, 2, 1, 3.
MORVANEL_AVX2 __m256i quarters_in_order(__m256 v) noexcept {
  return _mm256_castpd_si256(_mm256_permute4x64_pd(_mm256_castps_pd(v), 0xD8));
}
}  // namespace detail

// The shuffles and packs work within each 128-bit half; the permute puts
// the quarters back in lane order.
template <class T>
MORVANEL_AVX2 void deinterleave(Vec<T> a, Vec<T> b, Vec<T>& even, Vec<T>& odd) noexcept {
  // Reads a then b as one stream: even gets its elements 0, 2, 4 and so on, odd 1, 3, 5 and so on,
  // a's in the low lanes and b's in the high.
  if constexpr (sizeof(T) == 8) {
    const __m256d x = _mm256_castsi256_pd(detail::as_int(a.raw));
    const __m256d y = _mm256_castsi256_pd(detail::as_int(b.raw));
    // unpacklo gives a0 b0 a2 b2; the permute orders it a0 a2 b0 b2.
    even = {detail::from_int<T>(
        _mm256_castpd_si256(_mm256_permute4x64_pd(_mm256_unpacklo_pd(x, y), 0xD8)))};
    odd = {detail::from_int<T>(
        _mm256_castpd_si256(_mm256_permute4x64_pd(_mm256_unpackhi_pd(x, y), 0xD8)))};
  } else if constexpr (sizeof(T) == 4) {
    const __m256 x = _mm256_castsi256_ps(detail::as_int(a.raw));
    const __m256 y = _mm256_castsi256_ps(detail::as_int(b.raw));
    // 0x88 takes lanes 0 and 2 of x then of y in each half, 0xDD lanes 1 and 3: x0 x2 y0 y2 then
    // x4 x6 y4 y6, before the quarters are ordered.
    even = {detail::from_int<T>(detail::quarters_in_order(_mm256_shuffle_ps(x, y, 0x88)))};
    odd = {detail::from_int<T>(detail::quarters_in_order(_mm256_shuffle_ps(x, y, 0xDD)))};
  } else if constexpr (sizeof(T) == 2) {
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    // The mask keeps the even element of each 32-bit pair as a value of at most 0xFFFF, which
    // unsigned saturation leaves unchanged; the shift brings the odd element down the same way.
    even = {_mm256_permute4x64_epi64(
        _mm256_packus_epi32(_mm256_and_si256(a.raw, low), _mm256_and_si256(b.raw, low)), 0xD8)};
    odd = {_mm256_permute4x64_epi64(
        _mm256_packus_epi32(_mm256_srli_epi32(a.raw, 16), _mm256_srli_epi32(b.raw, 16)), 0xD8)};
  } else {
    const __m256i low = _mm256_set1_epi16(0xFF);
    // The same with 8-bit elements in 16-bit pairs.
    even = {_mm256_permute4x64_epi64(
        _mm256_packus_epi16(_mm256_and_si256(a.raw, low), _mm256_and_si256(b.raw, low)), 0xD8)};
    odd = {_mm256_permute4x64_epi64(
        _mm256_packus_epi16(_mm256_srli_epi16(a.raw, 8), _mm256_srli_epi16(b.raw, 8)), 0xD8)};
  }
}

}  // namespace morvanel::simd_avx2
