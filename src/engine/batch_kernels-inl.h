// The batch kernels, written once over the vector operations of one
// instruction set. No include guard: each window_batch_<type>.cpp includes
// this file twice, with MORVANEL_KERNEL_NAMESPACE and MORVANEL_SIMD_NAMESPACE
// naming the portable kernels and simd_generic.h, then the AVX2 kernels and
// simd_avx2.h (compiled for AVX2 by a target pragma around the include).
// Both copies compute the same values; batch_dispatch.cpp picks one.
//
// The families and when each is taken: window_batch.h.

#if !defined(MORVANEL_KERNEL_NAMESPACE) || !defined(MORVANEL_SIMD_NAMESPACE)
#error "define MORVANEL_KERNEL_NAMESPACE and MORVANEL_SIMD_NAMESPACE before including this file"
#endif

namespace morvanel::MORVANEL_KERNEL_NAMESPACE {

using namespace ::morvanel::MORVANEL_SIMD_NAMESPACE;

// ---------------------------------------------------------------------------
// What every kernel of a call shares.

/// The call's settings as the kernels use them, copied out once: a kernel
/// storing results of T could otherwise alias them.
template <Element T>
struct CallConstants {
  T fill;     // SkipTest's: the fill value, or a NaN for a float without one
  T nothing;  // what mean, max and min give when nothing was taken
  bool is_sum;
  std::uint64_t window_size;
  int size_shift;     // log2 of window_size, where it is a power of two
  double size_scale;  // 2^-size_shift: dividing by such a size is this product, exactly

  explicit CallConstants(const ReduceParams<T>& params, std::uint64_t size) noexcept
      : fill(SkipTest<T>(params).fill),
        nothing(nothing_taken(params)),
        is_sum(params.method == ReduceMethod::sum),
        window_size(size),
        size_shift(std::has_single_bit(size) ? std::countr_zero(size) : -1),
        size_scale(size_shift >= 0 ? std::ldexp(1.0, -size_shift) : 0.0) {}

  /// sum / window_size, with one rounding either way.
  MORVANEL_KERNEL_INLINE Vec<double> per_window(Vec<double> sum) const noexcept {
    return size_shift >= 0 ? mul(sum, splat(size_scale))
                           : div(sum, splat(static_cast<double>(window_size)));
  }
};

/// A row-major walk over some of a window's axes: the offset of each
/// position in visiting order.
struct AxisWalk {
  std::size_t axes = 0;
  std::array<std::uint64_t, kMaxAxes> extent{};
  std::array<std::int64_t, kMaxAxes> stride{};
  std::array<std::uint64_t, kMaxAxes> index{};
  std::int64_t offset = 0;

  /// The geometry's axes, all of them or all but `skip`.
  static AxisWalk over(const BatchGeometry& geometry, std::size_t skip) noexcept {
    AxisWalk walk;
    for (std::size_t k = 0; k < geometry.axes; ++k) {
      if (k == skip) continue;
      walk.extent[walk.axes] = geometry.extent[k];
      walk.stride[walk.axes] = geometry.stride[k];
      ++walk.axes;
    }
    return walk;
  }

  std::uint64_t positions() const noexcept {
    std::uint64_t count = 1;
    for (std::size_t k = 0; k < axes; ++k)
      count *= extent[k];
    return count;
  }

  /// Moves to the next position; false after the last (the walk is then
  /// back at the first).
  bool next() noexcept {
    for (std::size_t k = axes; k-- > 0;) {
      offset += stride[k];
      if (++index[k] < extent[k]) return true;
      offset -= static_cast<std::int64_t>(index[k]) * stride[k];
      index[k] = 0;
    }
    return false;
  }
};

/// The offsets of a window's rows (its positions over all axes but one, in
/// visiting order), listed once per batch when there are few; the first is
/// always 0.
struct RowOffsets {
  static constexpr std::size_t kListed = 64;
  AxisWalk walk;
  std::uint64_t count = 0;
  std::int64_t offset[kListed];

  RowOffsets(const BatchGeometry& geometry, std::size_t skip) noexcept
      : walk(AxisWalk::over(geometry, skip)), count(walk.positions()) {
    if (count > kListed) return;
    AxisWalk listing = walk;
    for (std::uint64_t r = 0; r < count; ++r) {
      offset[r] = listing.offset;
      listing.next();
    }
  }

  /// Calls visit(offset) for every row after the first, in order.
  template <class Visit>
  MORVANEL_KERNEL_INLINE void after_first(Visit&& visit) const {
    if (count <= kListed) {
      for (std::uint64_t r = 1; r < count; ++r)
        visit(offset[r]);
    } else {
      AxisWalk rows = walk;
      while (rows.next())
        visit(rows.offset);
    }
  }
};

/// Where lane m's window starts, relative to the batch's first.
inline std::int64_t lane_offset(const BatchGeometry& geometry, std::uint64_t m) noexcept {
  if (geometry.grain == 1) return static_cast<std::int64_t>(m) * geometry.lane_stride;
  return static_cast<std::int64_t>(m / geometry.grain) * geometry.lane_stride +
         static_cast<std::int64_t>(m % geometry.grain);
}

/// Stores `count` results, lane l's at out[l * out_stride].
template <Element T>
inline void store_results(const T* results, std::size_t count, T* out, std::int64_t out_stride) {
  if (out_stride == 1) {
    std::memcpy(out, results, count * sizeof(T));
  } else {
    for (std::size_t l = 0; l < count; ++l)
      out[static_cast<std::int64_t>(l) * out_stride] = results[l];
  }
}

// ---------------------------------------------------------------------------
// one_by_one and nearest.

/// One window walked alone with the scalar lane of kKind: the same
/// arithmetic as the vector lanes, one element at a time.
template <Element T, LaneKind kKind>
T reduce_window_alone(const BatchKernel<T>& kernel, const T* start) {
  if constexpr (kKind == LaneKind::nearest) {
    return start[0];
  } else {
    using Lane = LaneType<T, kKind>;
    const SkipTest<T> skipped(kernel.params);
    AxisWalk walk = AxisWalk::over(kernel.geometry, kernel.geometry.axes);
    Lane lane = Lane::start(start[0]);
    do {
      lane.step(start[walk.offset], skipped);
    } while (walk.next());
    return lane.finish(FinishRule<T>(kernel.params), kernel.geometry.window_size);
  }
}

template <Element T, LaneKind kKind>
void reduce_one_by_one(const BatchKernel<T>& kernel, const T* first, std::size_t lanes, T* out,
                       std::int64_t out_stride) {
  for (std::size_t m = 0; m < lanes; ++m) {
    out[static_cast<std::int64_t>(m) * out_stride] =
        reduce_window_alone<T, kKind>(kernel, first + lane_offset(kernel.geometry, m));
  }
}

/// out[m * out_stride] = from[m * kStep], the step fixed so that the loop
/// reads whole vectors and shuffles (GCC vectorises a constant stride).
template <std::int64_t kStep, Element T>
MORVANEL_KERNEL_INLINE void copy_every(const T* __restrict from, std::int64_t count,
                                       T* __restrict to) noexcept {
  for (std::int64_t m = 0; m < count; ++m)
    to[m] = from[m * kStep];
}

template <Element T>
void copy_first_elements(const BatchGeometry& geometry, const T* first, std::size_t lanes, T* out,
                         std::int64_t out_stride) {
  // From locals: a u8 store may alias anything, and the loop would load
  // the geometry again after every element.
  const std::int64_t step = geometry.lane_stride;
  const std::uint64_t grain = geometry.grain;
  const auto count = static_cast<std::int64_t>(lanes);
  if (grain == 1) {
    if (out_stride == 1) {
      switch (step) {
        case 1:
          std::memcpy(out, first, lanes * sizeof(T));
          return;
        case 2:
          return copy_every<2>(first, count, out);
        case 3:
          return copy_every<3>(first, count, out);
        case 4:
          return copy_every<4>(first, count, out);
        case 8:
          return copy_every<8>(first, count, out);
        default:
          for (std::int64_t m = 0; m < count; ++m)
            out[m] = first[m * step];
          return;
      }
    }
    for (std::int64_t m = 0; m < count; ++m)
      out[m * out_stride] = first[m * step];
    return;
  }
  std::int64_t m = 0;
  for (const T* group = first; m < count; group += step) {
    for (std::uint64_t c = 0; c < grain && m < count; ++c, ++m)
      out[m * out_stride] = group[c];
  }
}

// ---------------------------------------------------------------------------
// in_order: every lane walks its window in visiting order.

/// The vector lanes of the in_order family: the state of kUnit windows and
/// its step, with exactly the arithmetic of the scalar lanes (reducer.h).
template <Element T, LaneKind kKind>
struct InOrderLanes;

/// Neither a NaN nor equal to the fill value: what a float's skip test
/// keeps. Without a fill value `fill` is a NaN, which equals nothing.
template <Element T>
MORVANEL_KERNEL_INLINE Vec<T> float_kept(Vec<T> x, Vec<T> fill) noexcept {
  return and_not(equal(x, fill), ordered(x));
}

// Sums of f64 and f32 in f64. A skipped element adds +0.0, which leaves
// every sum as it is: the sum starts at +0.0 and so is never -0.0.
template <LaneKind kKind>
  requires(kKind == LaneKind::f64_sum || kKind == LaneKind::f64_sum_f64_counted)
struct InOrderLanes<double, kKind> {
  static constexpr bool kCounted = kKind == LaneKind::f64_sum_f64_counted;
  static constexpr std::size_t kUnit = kLanes<double>;
  struct State {
    Vec<double> sum;
    Vec<double> count;
  };
  MORVANEL_KERNEL_INLINE static State start(Vec<double> /*first*/,
                                            const CallConstants<double>&) noexcept {
    return {splat(0.0), splat(0.0)};
  }
  MORVANEL_KERNEL_INLINE static void step(State& s, Vec<double> x,
                                          const CallConstants<double>& c) noexcept {
    if constexpr (kCounted) {
      const Vec<double> kept = float_kept<double>(x, splat(c.fill));
      s.sum = add(s.sum, bit_and(kept, x));
      s.count = add(s.count, bit_and(kept, splat(1.0)));
    } else {
      s.sum = add(s.sum, x);
    }
  }
  MORVANEL_KERNEL_INLINE static void finish(const State& s, const CallConstants<double>& c,
                                            double* out) noexcept {
    Vec<double> value = s.sum;
    if (!c.is_sum) {
      if constexpr (kCounted) {
        value = select(equal(s.count, splat(0.0)), splat(c.nothing), div(s.sum, s.count));
      } else {
        value = c.per_window(s.sum);
      }
    }
    store(out, value);
  }
};

template <LaneKind kKind>
  requires(kKind == LaneKind::f64_sum || kKind == LaneKind::f64_sum_f64_counted)
struct InOrderLanes<float, kKind> {
  static constexpr bool kCounted = kKind == LaneKind::f64_sum_f64_counted;
  static constexpr std::size_t kUnit = kLanes<float>;
  struct State {
    Vec<double> low;
    Vec<double> high;
    Vec<std::int32_t> count;  // minus the kept masks: exact to 2^31 elements
  };
  MORVANEL_KERNEL_INLINE static State start(Vec<float> /*first*/,
                                            const CallConstants<float>&) noexcept {
    return {splat(0.0), splat(0.0), splat(std::int32_t{0})};
  }
  MORVANEL_KERNEL_INLINE static void step(State& s, Vec<float> x,
                                          const CallConstants<float>& c) noexcept {
    if constexpr (kCounted) {
      const Vec<float> kept = float_kept<float>(x, splat(c.fill));
      const Vec<float> taken = bit_and(kept, x);
      s.low = add(s.low, widen_lo(taken));
      s.high = add(s.high, widen_hi(taken));
      s.count = sub(s.count, reinterpret<std::int32_t>(kept));
    } else {
      s.low = add(s.low, widen_lo(x));
      s.high = add(s.high, widen_hi(x));
    }
  }
  MORVANEL_KERNEL_INLINE static void finish(const State& s, const CallConstants<float>& c,
                                            float* out) noexcept {
    Vec<double> low = s.low;
    Vec<double> high = s.high;
    if (!c.is_sum) {
      if constexpr (kCounted) {
        low = div(low, widen_lo(s.count));
        high = div(high, widen_hi(s.count));
      } else {
        low = c.per_window(low);
        high = c.per_window(high);
      }
    }
    Vec<float> value = narrow_to_f32(low, high);
    if constexpr (kCounted) {
      if (!c.is_sum) {
        const Vec<float> empty = reinterpret<float>(equal(s.count, splat(std::int32_t{0})));
        value = select(empty, splat(c.nothing), value);
      }
    }
    store(out, value);
  }
};

// i64 sums: each element rounded to the nearest f64, then summed in order.
// No vector conversion to i64 exists, so the results are converted one by one.
template <LaneKind kKind>
  requires(kKind == LaneKind::f64_sum || kKind == LaneKind::f64_sum_f64_counted)
struct InOrderLanes<std::int64_t, kKind> {
  static constexpr bool kCounted = kKind == LaneKind::f64_sum_f64_counted;
  static constexpr std::size_t kUnit = kLanes<std::int64_t>;
  struct State {
    Vec<double> sum;
    Vec<double> count;
  };
  MORVANEL_KERNEL_INLINE static State start(Vec<std::int64_t> /*first*/,
                                            const CallConstants<std::int64_t>&) noexcept {
    return {splat(0.0), splat(0.0)};
  }
  MORVANEL_KERNEL_INLINE static void step(State& s, Vec<std::int64_t> x,
                                          const CallConstants<std::int64_t>& c) noexcept {
    if constexpr (kCounted) {
      const Vec<double> skip = reinterpret<double>(equal(x, splat(c.fill)));
      s.sum = add(s.sum, and_not(skip, to_f64(x)));
      s.count = add(s.count, and_not(skip, splat(1.0)));
    } else {
      s.sum = add(s.sum, to_f64(x));
    }
  }
  MORVANEL_KERNEL_INLINE static void finish(const State& s, const CallConstants<std::int64_t>& c,
                                            std::int64_t* out) noexcept {
    // The quotient rounded to an integer; below 2^51 in magnitude, where
    // every mean and most sums lie, adding 1.5 * 2^52 puts it in the low
    // bits of the double exactly, and the integer is a subtraction away.
    Vec<double> q = s.sum;
    if (!c.is_sum) q = kCounted ? div(s.sum, s.count) : c.per_window(s.sum);
    const Vec<double> r = round_even(q);
    const Vec<double> magnitude = and_not(splat(-0.0), r);
    if (all_set(greater(splat(0x1p51), magnitude))) {
      const Vec<double> magic = splat(0x1.8p52);
      Vec<std::int64_t> value =
          sub(reinterpret<std::int64_t>(add(r, magic)), reinterpret<std::int64_t>(magic));
      if constexpr (kCounted) {
        if (!c.is_sum) {
          const Vec<std::int64_t> empty = reinterpret<std::int64_t>(equal(s.count, splat(0.0)));
          value = select(empty, splat(c.nothing), value);
        }
      }
      store(out, value);
      return;
    }
    double sums[kUnit];
    double counts[kUnit];
    store(sums, s.sum);
    store(counts, s.count);
    for (std::size_t l = 0; l < kUnit; ++l) {
      if constexpr (kCounted) {
        out[l] = c.is_sum           ? element_from_f64<std::int64_t>(sums[l])
                 : counts[l] == 0.0 ? c.nothing
                                    : element_from_f64<std::int64_t>(sums[l] / counts[l]);
      } else {
        out[l] = element_from_f64<std::int64_t>(
            c.is_sum ? sums[l] : sums[l] / static_cast<double>(c.window_size));
      }
    }
  }
};

/// Float max and min without skipping: the first NaN sticks (a NaN replaces
/// a number, nothing replaces a NaN), else the first of equals stays.
template <Element T, bool kMax>
MORVANEL_KERNEL_INLINE Vec<T> merge_unskipped(Vec<T> best, Vec<T> x) noexcept {
  const Vec<T> better = kMax ? max_keep(best, x) : min_keep(best, x);
  return select(and_not(ordered(x), ordered(best)), x, better);
}

/// Float max and min with skipping: the skipped elements become -inf (max)
/// or +inf (min), which no taken element loses to, and `have` records
/// whether anything was taken. A taken infinity ties with that start and
/// keeps it, which has the same bits.
template <Element T, LaneKind kKind>
  requires(is_float_element<T> && (kKind == LaneKind::max || kKind == LaneKind::max_skipping ||
                                   kKind == LaneKind::min || kKind == LaneKind::min_skipping))
struct InOrderLanes<T, kKind> {
  static constexpr bool kMax = kKind == LaneKind::max || kKind == LaneKind::max_skipping;
  static constexpr bool kSkip = kKind == LaneKind::max_skipping || kKind == LaneKind::min_skipping;
  static constexpr std::size_t kUnit = kLanes<T>;
  static constexpr T kStart =
      kMax ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  struct State {
    Vec<T> best;
    Vec<T> have;
  };
  MORVANEL_KERNEL_INLINE static State start(Vec<T> first, const CallConstants<T>&) noexcept {
    if constexpr (kSkip) {
      return {splat(kStart), splat(T{0})};
    } else {
      return {first, splat(T{0})};
    }
  }
  MORVANEL_KERNEL_INLINE static void step(State& s, Vec<T> x, const CallConstants<T>& c) noexcept {
    if constexpr (kSkip) {
      const Vec<T> kept = float_kept<T>(x, splat(c.fill));
      const Vec<T> taken = select(kept, x, splat(kStart));
      s.best = kMax ? max_keep(s.best, taken) : min_keep(s.best, taken);
      s.have = bit_or(s.have, kept);
    } else {
      s.best = merge_unskipped<T, kMax>(s.best, x);
    }
  }
  MORVANEL_KERNEL_INLINE static void finish(const State& s, const CallConstants<T>& c,
                                            T* out) noexcept {
    if constexpr (kSkip) {
      store(out, select(s.have, s.best, splat(c.nothing)));
    } else {
      store(out, s.best);
    }
  }
};

/// The F phases of F * kLanes consecutive elements (v, in memory order):
/// phase d holds the elements whose index is d modulo F, in order.
template <std::size_t kF, Element T>
MORVANEL_KERNEL_INLINE void phases_of(const Vec<T>* v, Vec<T>* phase) noexcept {
  if constexpr (kF == 1) {
    phase[0] = v[0];
  } else {
    Vec<T> even[kF / 2];
    Vec<T> odd[kF / 2];
    for (std::size_t i = 0; i < kF / 2; ++i)
      deinterleave(v[2 * i], v[2 * i + 1], even[i], odd[i]);
    // The even elements' phases of F / 2 are the phases 0, 2, 4, ... of F.
    Vec<T> even_phase[kF / 2];
    Vec<T> odd_phase[kF / 2];
    phases_of<kF / 2>(even, even_phase);
    phases_of<kF / 2>(odd, odd_phase);
    for (std::size_t d = 0; d < kF / 2; ++d) {
      phase[2 * d] = even_phase[d];
      phase[2 * d + 1] = odd_phase[d];
    }
  }
}

template <std::size_t kF, Element T>
MORVANEL_KERNEL_INLINE void load_phases(const T* p, Vec<T>* phase) noexcept {
  Vec<T> v[kF];
  for (std::size_t i = 0; i < kF; ++i)
    v[i] = load(p + i * kLanes<T>);
  phases_of<kF>(v, phase);
}

/// Window positions whose offsets are listed per pass, and units per tile:
/// a tile's states stay in registers while the positions run past them.
inline constexpr std::size_t kStagedPositions = 32;
inline constexpr std::size_t kInOrderUnits = 4;

/// kPacked (BatchPlan::packed): 0; 1 for neighbouring lanes, whose vector
/// is one load at every position; or the phases of a last axis side by side
/// with the next lane's (the row path's windows), read as kPacked vectors
/// and split into its phases, each a vector of neighbouring lanes.
/// The kind a window takes when none of its elements is skipped, which
/// gives the same value with less work: no count, no test.
constexpr LaneKind unskipped_kind(LaneKind kind) noexcept {
  switch (kind) {
    case LaneKind::f64_sum_f64_counted:
      return LaneKind::f64_sum;
    case LaneKind::max_skipping:
      return LaneKind::max;
    case LaneKind::min_skipping:
      return LaneKind::min;
    default:
      return kind;
  }
}

/// Whether the skip rule takes x: for the floats a NaN, or the fill value
/// too; for the integers the fill value.
template <Element T>
MORVANEL_KERNEL_INLINE Vec<T> kept_mask(Vec<T> x, const CallConstants<T>& c) noexcept {
  if constexpr (is_float_element<T>) {
    return float_kept<T>(x, splat(c.fill));
  } else {
    return and_not(equal(x, splat(c.fill)), equal(x, x));
  }
}

/// The most rows of a window whose transposed blocks a unit keeps, to take
/// its phases outermost.
inline constexpr std::size_t kMostStagedRows = 16;

/// Grains up to this many channels have their units' picks worked out once
/// per call.
inline constexpr std::uint64_t kMostPickedGrain = 8;

/// A unit's lane offsets (from its first lane) as the index of permute_two
/// (64-bit elements as two 32-bit lanes each) or of gather.
template <Element T>
MORVANEL_KERNEL_INLINE Vec<std::int32_t> unit_index(const std::int32_t* at,
                                                    bool two_loads) noexcept {
  std::int32_t index[kLanes<std::int32_t>] = {};
  for (std::size_t l = 0; l < kLanes<T>; ++l) {
    if (two_loads && sizeof(T) == 8) {
      index[2 * l] = 2 * at[l];
      index[2 * l + 1] = 2 * at[l] + 1;
    } else {
      index[l] = at[l];
    }
  }
  return load(index);
}

template <Element T, LaneKind kKind, std::size_t kPacked>
void reduce_in_order(const BatchKernel<T>& kernel, const T* first, std::size_t lanes, T* out,
                     std::int64_t out_stride) {
  using Lanes = InOrderLanes<T, kKind>;
  constexpr LaneKind kUnskipped = unskipped_kind(kKind);
  using FastLanes = InOrderLanes<T, kUnskipped>;
  constexpr std::size_t kUnit = Lanes::kUnit;
  constexpr std::size_t kTile = kUnit * kInOrderUnits;
  const BatchGeometry& geometry = kernel.geometry;
  const CallConstants<T> constants(kernel.params, geometry.window_size);
  const AxisWalk all_positions = AxisWalk::over(geometry, geometry.axes);
  const std::uint64_t positions = all_positions.positions();
  // A window none of whose elements is skipped takes them all: its count is
  // its number of positions.
  const CallConstants<T> unskipped_constants(kernel.params, positions);
  // Packed lanes' rows: every axis but the phase axis, the last.
  const RowOffsets rows(geometry, kernel.plan.phase_axis);

  alignas(32) T results[kTile];
  std::int64_t offsets[kStagedPositions];
  // Most windows fit one pass: their offsets are the same for every tile.
  const bool one_pass = positions <= kStagedPositions;
  if (one_pass) {
    AxisWalk walk = all_positions;
    for (std::size_t p = 0; p < positions; ++p) {
      offsets[p] = walk.offset;
      walk.next();
    }
  }

  // A whole tile of packed lanes straight from memory: every row is a few
  // whole vectors (split into phases) per unit of lanes.
  const auto packed_tile = [&]<class L>(const T* tile_first, T* tile_out,
                                        const CallConstants<T>& constants) MORVANEL_KERNEL_LAMBDA {
    typename L::State state[kInOrderUnits];
    if constexpr (kPacked > 1) {
      if (kernel.plan.phases_outermost) {
        // A transposed array's: each unit's rows split first, then taken
        // phase by phase.
        for (std::size_t u = 0; u < kInOrderUnits; ++u) {
          const T* unit = tile_first + u * kUnit * kPacked;
          Vec<T> phase[kMostStagedRows][kPacked];
          std::size_t r = 0;
          load_phases<kPacked>(unit, phase[r++]);
          rows.after_first(
              [&](std::int64_t offset) { load_phases<kPacked>(unit + offset, phase[r++]); });
          state[u] = L::start(phase[0][0], constants);
          for (std::size_t d = 0; d < kPacked; ++d) {
            for (std::size_t row = 0; row < r; ++row)
              L::step(state[u], phase[row][d], constants);
          }
        }
      } else {
        const auto take_row = [&](const T* row) MORVANEL_KERNEL_LAMBDA {
          for (std::size_t u = 0; u < kInOrderUnits; ++u) {
            Vec<T> phase[kPacked];
            load_phases<kPacked>(row + u * kUnit * kPacked, phase);
            for (std::size_t d = 0; d < kPacked; ++d)
              L::step(state[u], phase[d], constants);
          }
        };
        for (std::size_t u = 0; u < kInOrderUnits; ++u) {
          Vec<T> phase[kPacked];
          load_phases<kPacked>(tile_first + u * kUnit * kPacked, phase);
          state[u] = L::start(phase[0], constants);
        }
        take_row(tile_first);
        rows.after_first([&](std::int64_t offset) { take_row(tile_first + offset); });
      }
    } else {
      for (std::size_t u = 0; u < kInOrderUnits; ++u)
        state[u] = L::start(load(tile_first + u * kUnit), constants);
      const auto run = [&](const std::int64_t* at, std::size_t pass) MORVANEL_KERNEL_LAMBDA {
        for (std::size_t p = 0; p < pass; ++p) {
          const T* position = tile_first + at[p];
          for (std::size_t u = 0; u < kInOrderUnits; ++u)
            L::step(state[u], load(position + u * kUnit), constants);
        }
      };
      if (one_pass) {
        run(offsets, positions);
      } else {
        AxisWalk walk = all_positions;
        std::int64_t at[kStagedPositions];
        for (std::uint64_t done = 0; done < positions;) {
          const auto pass =
              static_cast<std::size_t>(std::min<std::uint64_t>(kStagedPositions, positions - done));
          for (std::size_t p = 0; p < pass; ++p) {
            at[p] = walk.offset;
            walk.next();
          }
          done += pass;
          run(at, pass);
        }
      }
    }
    if (out_stride == 1) {
      for (std::size_t u = 0; u < kInOrderUnits; ++u)
        L::finish(state[u], constants, tile_out + u * kUnit);
    } else {
      for (std::size_t u = 0; u < kInOrderUnits; ++u)
        L::finish(state[u], constants, results + u * kUnit);
      store_results(results, kTile, tile_out, out_stride);
    }
  };

  // The f32 sums of pairs, the row path's 2 x 2 and 1 x 2 windows: four
  // elements at a time widened straight from memory, their pairs split in
  // f64 within each half. The lanes of each f64 vector are then in the
  // order 0, 2, 1, 3, the same for every element, and are put back in order
  // once, in the finish. With `check`, the unskipped sums are computed
  // while looking for an element the skip rule takes; false (and nothing
  // stored) where there is one. (Generic in its pointer, so that it exists
  // for f32 alone.)
  const auto f32_pairs_tile = [&]<int kCheck>(const auto* tile_first, auto* tile_out,
                                              const auto& call) MORVANEL_KERNEL_LAMBDA {
    // kCheck: 0 none, 1 for NaNs, 2 for NaNs and the fill value.
    constexpr bool check = kCheck != 0;
    Vec<double> sum[2 * kInOrderUnits];
    Vec<float> any_skipped = splat(0.0f);
    const Vec<float> fill = splat(call.fill);
    const auto take_row = [&](const float* row, bool first_row) MORVANEL_KERNEL_LAMBDA {
      for (std::size_t h = 0; h < 2 * kInOrderUnits; ++h) {
        if constexpr (check) {
          const Vec<float> x = load(row + 8 * h);
          any_skipped =
              bit_or(any_skipped, kCheck == 2 ? equal_or_unordered(x, fill) : unordered(x));
        }
        const Vec<double> a = load_widened(row + 8 * h);
        const Vec<double> b = load_widened(row + 8 * h + 4);
        const Vec<double> phase0 = unpack_even(a, b);
        const Vec<double> phase1 = unpack_odd(a, b);
        sum[h] = add(add(first_row ? splat(0.0) : sum[h], phase0), phase1);
      }
    };
    take_row(tile_first, true);
    rows.after_first([&](std::int64_t offset) { take_row(tile_first + offset, false); });
    if (check && !none_set(any_skipped)) return false;
    float* to = out_stride == 1 ? tile_out : results;
    for (std::size_t u = 0; u < kInOrderUnits; ++u) {
      Vec<double> low = sum[2 * u];
      Vec<double> high = sum[2 * u + 1];
      if (!call.is_sum) {
        low = call.per_window(low);
        high = call.per_window(high);
      }
      store(to + u * kUnit, swap_middle_lanes(narrow_to_f32(low, high)));
    }
    if (out_stride != 1) store_results(results, kTile, tile_out, out_stride);
    return true;
  };

  // Whether no element of a whole packed tile is skipped: its rows are
  // read once more, from cache, to spare the counts and tests of all of
  // them, in the common case of data without NaNs.
  const auto skips_nothing = [&](const T* tile_first) MORVANEL_KERNEL_LAMBDA {
    constexpr std::size_t kSpan = kTile * (kPacked > 1 ? kPacked : 1);
    const auto row_kept = [&](const T* row) MORVANEL_KERNEL_LAMBDA {
      Vec<T> kept = kept_mask<T>(load(row), constants);
      for (std::size_t i = kLanes<T>; i < kSpan; i += kLanes<T>)
        kept = bit_and(kept, kept_mask<T>(load(row + i), constants));
      return all_set(kept);
    };
    if constexpr (kPacked > 1) {
      bool all = row_kept(tile_first);
      rows.after_first([&](std::int64_t offset) { all = all && row_kept(tile_first + offset); });
      return all;
    } else {
      bool all = true;
      AxisWalk walk = all_positions;
      do {
        all = all && row_kept(tile_first + walk.offset);
      } while (all && walk.next());
      return all;
    }
  };

  // The picks of a whole unit of lanes depend only on the channel of its
  // first lane (always 0 with a grain of 1): worked out once per call.
  struct UnitPicks {
    bool known = false;
    Vec<std::int32_t> index[kMostPickedGrain];          // for gather
    Vec<std::int32_t> permute_index[kMostPickedGrain];  // for permute_two
    bool two_loads[kMostPickedGrain];
    std::int64_t advance[kMostPickedGrain];  // to the next unit's first lane
  } unit_picks;
  if (kPacked == 0 && geometry.grain <= kMostPickedGrain) {
    unit_picks.known = true;
    for (std::uint64_t channel = 0; channel < geometry.grain; ++channel) {
      std::int32_t at[kLanes<std::int32_t>] = {};
      std::int64_t span = 0;
      for (std::size_t l = 0; l < kUnit; ++l) {
        const std::int64_t from_unit =
            lane_offset(geometry, channel + l) - lane_offset(geometry, channel);
        span = std::max(span, from_unit + 1);
        at[l] = static_cast<std::int32_t>(from_unit);
      }
      unit_picks.two_loads[channel] = span <= static_cast<std::int64_t>(2 * kUnit);
      unit_picks.index[channel] = unit_index<T>(at, false);
      unit_picks.permute_index[channel] = unit_index<T>(at, true);
      unit_picks.advance[channel] =
          lane_offset(geometry, channel + kUnit) - lane_offset(geometry, channel);
    }
  }

  for (std::size_t tile = 0; tile < lanes; tile += kTile) {
    const std::size_t count = std::min(kTile, lanes - tile);
    const T* tile_first = first + lane_offset(geometry, tile);
    T* tile_out = out + static_cast<std::int64_t>(tile) * out_stride;
    if (count == kTile && kPacked != 0) {
      constexpr bool kF32PairsKind =
          std::is_same_v<T, float> && kPacked == 2 && kUnskipped == LaneKind::f64_sum;
      const bool pairs = kF32PairsKind && !kernel.plan.phases_outermost;
      if (kF32PairsKind && pairs && kUnskipped != kKind) {
        if constexpr (kF32PairsKind) {
          const bool done = is_nan(constants.fill) ? f32_pairs_tile.template operator()<1>(
                                                         tile_first, tile_out, unskipped_constants)
                                                   : f32_pairs_tile.template operator()<2>(
                                                         tile_first, tile_out, unskipped_constants);
          if (done) continue;
        }
      } else if (kUnskipped != kKind) {
        if (skips_nothing(tile_first)) {
          packed_tile.template operator()<FastLanes>(tile_first, tile_out, unskipped_constants);
          continue;
        }
      }
      if (kF32PairsKind && pairs && kKind == LaneKind::f64_sum) {
        if constexpr (kF32PairsKind) {
          f32_pairs_tile.template operator()<0>(tile_first, tile_out, constants);
        }
      } else {
        packed_tile.template operator()<Lanes>(tile_first, tile_out, constants);
      }
      continue;
    }
    // Lanes side by side whose phase axis is of adjacent elements and not
    // packed (3 x 3, 16 x 16 windows, and transposed arrays): each unit's
    // rows read as whole vectors, one per lane, and transposed in blocks of
    // kUnit phases, so that a vector holds one phase of every lane. With
    // the phases innermost each row's blocks are taken at once; with them
    // outermost (a transposed array) a unit's rows are transposed first,
    // then taken phase by phase. The last block reads past the last phase,
    // into the next lanes' rows; a unit whose last lane is the batch's, or
    // close to it, is picked instead.
    if constexpr (kPacked == 0 && (sizeof(T) == 4 || sizeof(T) == 8)) {
      if (kernel.plan.transposed && count == kTile) {
        const std::uint64_t phases = geometry.extent[kernel.plan.phase_axis];
        const std::uint64_t blocks = (phases + kUnit - 1) / kUnit;
        const std::int64_t step = geometry.lane_stride;
        const std::int64_t batch_last =
            lane_offset(geometry, lanes - 1) - lane_offset(geometry, tile);
        const std::int64_t reach = static_cast<std::int64_t>(blocks * kUnit) - 1;
        const std::int64_t last_phase = static_cast<std::int64_t>(phases) - 1;
        const bool safe =
            static_cast<std::int64_t>(kTile - 1) * step + reach <= batch_last + last_phase;
        if (safe && kernel.plan.phases_outermost) {
          typename Lanes::State state[kInOrderUnits];
          const auto block_of = [&](const T* unit, Vec<T>* v) MORVANEL_KERNEL_LAMBDA {
            for (std::size_t i = 0; i < kUnit; ++i)
              v[i] = load(unit + static_cast<std::int64_t>(i) * step);
            transpose_square(v);
          };
          for (std::size_t u = 0; u < kInOrderUnits; ++u) {
            const T* unit = tile_first + static_cast<std::int64_t>(u * kUnit) * step;
            Vec<T> block[kMostStagedRows][kUnit];
            std::size_t r = 0;
            block_of(unit, block[r++]);
            rows.after_first([&](std::int64_t offset) { block_of(unit + offset, block[r++]); });
            state[u] = Lanes::start(block[0][0], constants);
            for (std::size_t d = 0; d < phases; ++d) {
              for (std::size_t row = 0; row < r; ++row)
                Lanes::step(state[u], block[row][d], constants);
            }
          }
          if (out_stride == 1) {
            for (std::size_t u = 0; u < kInOrderUnits; ++u)
              Lanes::finish(state[u], constants, tile_out + u * kUnit);
          } else {
            for (std::size_t u = 0; u < kInOrderUnits; ++u)
              Lanes::finish(state[u], constants, results + u * kUnit);
            store_results(results, kTile, tile_out, out_stride);
          }
          continue;
        }
        if (safe) {
          typename Lanes::State state[kInOrderUnits];
          const auto take_row = [&](const T* row, bool first_row) MORVANEL_KERNEL_LAMBDA {
            for (std::size_t u = 0; u < kInOrderUnits; ++u) {
              const T* unit = row + static_cast<std::int64_t>(u * kUnit) * step;
              for (std::uint64_t b = 0; b < blocks; ++b) {
                Vec<T> v[kUnit];
                for (std::size_t i = 0; i < kUnit; ++i)
                  v[i] = load(unit + static_cast<std::int64_t>(i) * step +
                              static_cast<std::int64_t>(b * kUnit));
                transpose_square(v);
                if (first_row && b == 0) state[u] = Lanes::start(v[0], constants);
                const std::size_t in_block =
                    static_cast<std::size_t>(std::min<std::uint64_t>(kUnit, phases - b * kUnit));
                for (std::size_t d = 0; d < in_block; ++d)
                  Lanes::step(state[u], v[d], constants);
              }
            }
          };
          take_row(tile_first, true);
          rows.after_first([&](std::int64_t offset) { take_row(tile_first + offset, false); });
          if (out_stride == 1) {
            for (std::size_t u = 0; u < kInOrderUnits; ++u)
              Lanes::finish(state[u], constants, tile_out + u * kUnit);
          } else {
            for (std::size_t u = 0; u < kInOrderUnits; ++u)
              Lanes::finish(state[u], constants, results + u * kUnit);
            store_results(results, kTile, tile_out, out_stride);
          }
          continue;
        }
      }
    }
    // A short tile, or lanes apart: each unit's elements picked by their
    // offsets, which reads only memory between the windows' own elements.
    // Lanes past the end repeat the last one. A unit whose lanes lie within
    // two vectors (a channels-last image's pairs, stepped columns) takes
    // them from two loads by a permute; one that does not, and one at the
    // batch's end (the loads could pass the input's last element), by a
    // gather. A whole tile takes the offsets worked out once for the call.
    typename Lanes::State state[kInOrderUnits];
    Vec<std::int32_t> index[kInOrderUnits];
    std::int64_t unit_start[kInOrderUnits];
    bool two_loads[kInOrderUnits];
    const std::int64_t batch_last = lane_offset(geometry, lanes - 1) - lane_offset(geometry, tile);
    if (count == kTile && unit_picks.known) {
      std::uint64_t channel = tile % geometry.grain;
      std::int64_t start = 0;
      for (std::size_t u = 0; u < kInOrderUnits; ++u) {
        unit_start[u] = start;
        two_loads[u] = unit_picks.two_loads[channel] &&
                       start + static_cast<std::int64_t>(2 * kUnit) - 1 <= batch_last;
        index[u] = two_loads[u] ? unit_picks.permute_index[channel] : unit_picks.index[channel];
        start += unit_picks.advance[channel];
        channel = (channel + kUnit) % geometry.grain;
      }
    } else {
      for (std::size_t u = 0; u < kInOrderUnits; ++u) {
        const std::size_t unit_first = tile + std::min(u * kUnit, count - 1);
        unit_start[u] = lane_offset(geometry, unit_first) - lane_offset(geometry, tile);
        std::int32_t at[kLanes<std::int32_t>] = {};
        std::int64_t span = 0;
        for (std::size_t l = 0; l < kUnit; ++l) {
          const std::size_t lane = tile + std::min(u * kUnit + l, count - 1);
          const std::int64_t from_unit =
              lane_offset(geometry, lane) - lane_offset(geometry, unit_first);
          span = std::max(span, from_unit + 1);
          at[l] = static_cast<std::int32_t>(from_unit);
        }
        two_loads[u] = span <= static_cast<std::int64_t>(2 * kUnit) &&
                       unit_start[u] + static_cast<std::int64_t>(2 * kUnit) - 1 <= batch_last;
        index[u] = unit_index<T>(at, two_loads[u]);
      }
    }
    const auto pick = [&](const T* base, std::size_t u) MORVANEL_KERNEL_LAMBDA {
      const T* unit = base + unit_start[u];
      return two_loads[u] ? permute_two(load(unit), load(unit + kUnit), index[u])
                          : gather(unit, index[u]);
    };
    for (std::size_t u = 0; u < kInOrderUnits; ++u)
      state[u] = Lanes::start(pick(tile_first, u), constants);
    const auto step_at = [&](std::int64_t offset) MORVANEL_KERNEL_LAMBDA {
      const T* base = tile_first + offset;
      for (std::size_t u = 0; u < kInOrderUnits; ++u)
        Lanes::step(state[u], pick(base, u), constants);
    };
    if (one_pass) {
      for (std::size_t p = 0; p < positions; ++p)
        step_at(offsets[p]);
    } else {
      AxisWalk walk = all_positions;
      do {
        step_at(walk.offset);
      } while (walk.next());
    }
    if (count == kTile && out_stride == 1) {
      for (std::size_t u = 0; u < kInOrderUnits; ++u)
        Lanes::finish(state[u], constants, tile_out + u * kUnit);
    } else {
      for (std::size_t u = 0; u < kInOrderUnits; ++u)
        Lanes::finish(state[u], constants, results + u * kUnit);
      store_results(results, count, tile_out, out_stride);
    }
  }
}

// ---------------------------------------------------------------------------
// any_order: rows into an accumulator row, then neighbours along the phase
// axis.

/// Widens a vector of T into vectors of A, lanes in order.
template <class A, class T>
MORVANEL_KERNEL_INLINE void widen_into(Vec<T> x, Vec<A>* out) noexcept {
  if constexpr (std::is_same_v<A, T>) {
    out[0] = x;
  } else {
    using W = typename Wider<T>::type;
    constexpr std::size_t kHalf = kLanes<W> / kLanes<A>;
    widen_into<A>(widen_lo(x), out);
    widen_into<A>(widen_hi(x), out + kHalf);
  }
}

/// Narrows vectors of f64 holding integral values within T's range to one
/// vector of T, lanes in order.
template <Element T>
MORVANEL_KERNEL_INLINE Vec<T> narrow_from_f64(const Vec<double>* values) noexcept {
  if constexpr (std::is_same_v<T, std::int32_t>) {
    return narrow_to_i32(values[0], values[1]);
  } else if constexpr (sizeof(T) == 2) {
    return narrow<T>(narrow_to_i32(values[0], values[1]), narrow_to_i32(values[2], values[3]));
  } else {
    static_assert(std::is_same_v<T, std::uint8_t>);
    const Vec<std::uint16_t> low = narrow<std::uint16_t>(narrow_to_i32(values[0], values[1]),
                                                         narrow_to_i32(values[2], values[3]));
    const Vec<std::uint16_t> high = narrow<std::uint16_t>(narrow_to_i32(values[4], values[5]),
                                                          narrow_to_i32(values[6], values[7]));
    return narrow<std::uint8_t>(low, high);
  }
}

/// Vectors of A holding values within T's range, to one vector of T.
template <Element T, class A>
MORVANEL_KERNEL_INLINE Vec<T> narrow_into(const Vec<A>* values) noexcept {
  if constexpr (std::is_same_v<A, T>) {
    return values[0];
  } else if constexpr (std::is_same_v<A, double>) {
    return narrow_from_f64<T>(values);
  } else if constexpr (sizeof(A) == 2 * sizeof(T)) {
    return narrow<T>(values[0], values[1]);
  } else {
    static_assert(std::is_same_v<T, std::uint8_t> && std::is_same_v<A, std::int32_t>);
    return narrow<std::uint8_t>(narrow<std::uint16_t>(values[0], values[1]),
                                narrow<std::uint16_t>(values[2], values[3]));
  }
}

/// The any_order arithmetic of one lane kind over accumulators of type A,
/// kLanes<T> lanes at a time: the state of those lanes, what one of their
/// elements adds to it, how the states of two parts of the windows combine
/// (the earlier first), and the finish.
template <Element T, LaneKind kKind, class A>
struct AnyOrderLanes;

// Exact integer sums, and counts of the taken elements in the same type.
template <Element T, LaneKind kKind, class A>
  requires(kKind == LaneKind::int32_sum || kKind == LaneKind::int32_sum_counted ||
           kKind == LaneKind::int32_shifted_mean || kKind == LaneKind::int32_saturated_sum ||
           kKind == LaneKind::f64_sum || kKind == LaneKind::f64_sum_f64_counted)
struct AnyOrderLanes<T, kKind, A> {
  static constexpr bool kCounted =
      kKind == LaneKind::int32_sum_counted || kKind == LaneKind::f64_sum_f64_counted;
  static constexpr std::size_t kWidened = kLanes<T> / kLanes<A>;

  struct State {
    Vec<A> sum[kWidened];
    Vec<A> count[kCounted ? kWidened : 1];
  };

  MORVANEL_KERNEL_INLINE static void take(State& s, Vec<T> x, bool first,
                                          const CallConstants<T>& c) noexcept {
    Vec<A> values[kWidened];
    if constexpr (kCounted) {
      const Vec<T> skip = equal(x, splat(c.fill));
      Vec<A> ones[kWidened];
      widen_into<A>(and_not(skip, x), values);
      widen_into<A>(and_not(skip, splat(T{1})), ones);
      for (std::size_t w = 0; w < kWidened; ++w)
        s.count[w] = first ? ones[w] : add(s.count[w], ones[w]);
    } else {
      widen_into<A>(x, values);
    }
    for (std::size_t w = 0; w < kWidened; ++w)
      s.sum[w] = first ? values[w] : add(s.sum[w], values[w]);
  }

  MORVANEL_KERNEL_INLINE static void combine(State& earlier, const State& later) noexcept {
    for (std::size_t w = 0; w < kWidened; ++w) {
      earlier.sum[w] = add(earlier.sum[w], later.sum[w]);
      if constexpr (kCounted) earlier.count[w] = add(earlier.count[w], later.count[w]);
    }
  }

  MORVANEL_KERNEL_INLINE static State load_state(const A* sum, const A* count) noexcept {
    State s;
    for (std::size_t w = 0; w < kWidened; ++w) {
      s.sum[w] = load(sum + w * kLanes<A>);
      if constexpr (kCounted) s.count[w] = load(count + w * kLanes<A>);
    }
    return s;
  }

  MORVANEL_KERNEL_INLINE static void store_state(A* sum, A* count, const State& s) noexcept {
    for (std::size_t w = 0; w < kWidened; ++w) {
      store(sum + w * kLanes<A>, s.sum[w]);
      if constexpr (kCounted) store(count + w * kLanes<A>, s.count[w]);
    }
  }

  MORVANEL_KERNEL_INLINE static Vec<T> finish(const State& state,
                                              const CallConstants<T>& c) noexcept {
    Vec<A> sums[kWidened];
    for (std::size_t w = 0; w < kWidened; ++w)
      sums[w] = state.sum[w];
    if constexpr (kKind == LaneKind::int32_shifted_mean) {
      // Round half to even by shifting: floor((s + 2^(k-1) - 1 + bit k of s) / 2^k).
      const int shift = c.size_shift;
      const Vec<A> bias = splat(static_cast<A>((A{1} << (shift - 1)) - 1));
      for (Vec<A>& s : sums) {
        const Vec<A> odd = bit_and(shift_right(s, shift), splat(A{1}));
        s = shift_right(add(add(s, bias), odd), shift);
      }
      return narrow_into<T, A>(sums);
    } else if constexpr (kKind == LaneKind::int32_saturated_sum && !std::is_same_v<A, double>) {
      const Vec<A> low = splat(static_cast<A>(std::numeric_limits<T>::min()));
      const Vec<A> high = splat(static_cast<A>(std::numeric_limits<T>::max()));
      for (Vec<A>& s : sums) {
        s = select(greater(s, high), high, s);
        if constexpr (std::is_signed_v<T>) s = select(greater(low, s), low, s);
      }
      return narrow_into<T, A>(sums);
    } else {
      // In f64: the quotient rounded half to even and saturated; an empty
      // window's mean is the nothing-left value.
      constexpr std::size_t kF64 = kLanes<T> / kLanes<double>;
      constexpr std::size_t kPerWidened = kLanes<A> / kLanes<double>;
      Vec<double> values[kF64];
      Vec<double> counts[kCounted ? kF64 : 1];
      for (std::size_t w = 0; w < kWidened; ++w) {
        widen_into<double>(sums[w], values + w * kPerWidened);
        if constexpr (kCounted) widen_into<double>(state.count[w], counts + w * kPerWidened);
      }
      const Vec<double> low = splat(static_cast<double>(std::numeric_limits<T>::min()));
      const Vec<double> high = splat(static_cast<double>(std::numeric_limits<T>::max()));
      const Vec<double> nothing = splat(static_cast<double>(c.nothing));
      for (std::size_t v = 0; v < kF64; ++v) {
        Vec<double> q = values[v];
        if (!c.is_sum) q = kCounted ? div(q, counts[v]) : c.per_window(q);
        q = round_even(q);
        q = select(greater(q, high), high, q);
        q = select(greater(low, q), low, q);
        // An empty window's mean: its 0 / 0 is replaced here.
        if constexpr (kCounted) {
          if (!c.is_sum) q = select(equal(counts[v], splat(0.0)), nothing, q);
        }
        values[v] = q;
      }
      return narrow_from_f64<T>(values);
    }
  }
};

// Max and min. Skipped elements become the value no taken element loses
// to (the type's lowest for max, highest for min; -inf and +inf for the
// floats), and `have` records whether anything was taken.
template <Element T, LaneKind kKind>
  requires(kKind == LaneKind::max || kKind == LaneKind::max_skipping || kKind == LaneKind::min ||
           kKind == LaneKind::min_skipping)
struct AnyOrderLanes<T, kKind, T> {
  static constexpr bool kMax = kKind == LaneKind::max || kKind == LaneKind::max_skipping;
  static constexpr bool kSkip = kKind == LaneKind::max_skipping || kKind == LaneKind::min_skipping;
  static constexpr T kStart = []() {
    if constexpr (is_float_element<T>) {
      return kMax ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    } else {
      return kMax ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    }
  }();

  struct State {
    Vec<T> best;
    Vec<T> have;
  };

  MORVANEL_KERNEL_INLINE static Vec<T> merge(Vec<T> best, Vec<T> x) noexcept {
    if constexpr (is_float_element<T> && !kSkip) {
      return merge_unskipped<T, kMax>(best, x);
    } else {
      return kMax ? max_keep(best, x) : min_keep(best, x);
    }
  }

  MORVANEL_KERNEL_INLINE static Vec<T> kept(Vec<T> x, const CallConstants<T>& c) noexcept {
    if constexpr (is_float_element<T>) {
      return float_kept<T>(x, splat(c.fill));
    } else {
      return and_not(equal(x, splat(c.fill)), equal(x, x));
    }
  }

  MORVANEL_KERNEL_INLINE static void take(State& s, Vec<T> x, bool first,
                                          const CallConstants<T>& c) noexcept {
    if constexpr (kSkip) {
      const Vec<T> keep = kept(x, c);
      const Vec<T> taken = select(keep, x, splat(kStart));
      s.best = first ? taken : merge(s.best, taken);
      s.have = first ? keep : bit_or(s.have, keep);
    } else {
      s.best = first ? x : merge(s.best, x);
    }
  }

  MORVANEL_KERNEL_INLINE static void combine(State& earlier, const State& later) noexcept {
    earlier.best = merge(earlier.best, later.best);
    if constexpr (kSkip) earlier.have = bit_or(earlier.have, later.have);
  }

  MORVANEL_KERNEL_INLINE static State load_state(const T* best, const T* have) noexcept {
    return {load(best), kSkip ? load(have) : splat(T{0})};
  }

  MORVANEL_KERNEL_INLINE static void store_state(T* best, T* have, const State& s) noexcept {
    store(best, s.best);
    if constexpr (kSkip) store(have, s.have);
  }

  MORVANEL_KERNEL_INLINE static Vec<T> finish(const State& s, const CallConstants<T>& c) noexcept {
    if constexpr (kSkip) {
      return select(s.have, s.best, splat(c.nothing));
    } else {
      return s.best;
    }
  }
};

/// Accumulator bytes per buffer: four buffers (values, counts, and a copy
/// of each for the phases) stay in L1 beside the input.
inline constexpr std::size_t kAccumulatorBytes = 4096;

/// Rows, then the phases: the rows of a tile's stretch of memory are taken
/// into one accumulator row, element by element, then each lane's phases
/// are combined from its own first element on. The expanded form: it
/// computes every position's combination, a lane's among them, so it reads
/// any stride and grain of phases.
template <Element T, LaneKind kKind, class A>
void reduce_any_order(const BatchKernel<T>& kernel, const T* first, std::size_t lanes, T* out,
                      std::int64_t out_stride) {
  using Lanes = AnyOrderLanes<T, kKind, A>;
  using State = typename Lanes::State;
  constexpr std::size_t kIn = kLanes<T>;  // elements per input vector, lanes per state
  const BatchGeometry& geometry = kernel.geometry;
  const CallConstants<T> constants(kernel.params, geometry.window_size);
  const std::size_t phase = kernel.plan.phase_axis;
  const std::uint64_t phases = phase == geometry.axes ? 1 : geometry.extent[phase];
  const std::int64_t phase_stride = phase == geometry.axes ? 0 : geometry.stride[phase];
  const std::int64_t distance = phase_stride < 0 ? -phase_stride : phase_stride;
  // Phases in memory order: the lowest first. The order matters only to
  // the floats, whose plan has the phase axis forwards.
  const std::int64_t lowest =
      phase_stride < 0 ? static_cast<std::int64_t>(phases - 1) * phase_stride : 0;
  const auto group_step = static_cast<std::uint64_t>(geometry.lane_stride);
  const std::uint64_t grain = geometry.grain;
  const std::uint64_t footprint = (phases - 1) * static_cast<std::uint64_t>(distance) + grain;

  constexpr std::size_t kCapacity = kAccumulatorBytes / sizeof(A);
  constexpr std::size_t kPad = 2 * kIn;
  alignas(32) A acc[kCapacity + kPad];
  alignas(32) A acc_count[kCapacity + kPad];
  alignas(32) A work[kCapacity + kPad];
  alignas(32) A work_count[kCapacity + kPad];
  alignas(32) A dense[kIn];
  alignas(32) A dense_count[kIn];
  alignas(32) T results[kIn];
  alignas(32) T tail[kIn];
  // What lies past a row's last vector is never used, but read by whole
  // vectors: it holds zeros, not garbage.
  std::fill(acc + kCapacity, acc + kCapacity + kPad, A{0});
  std::fill(acc_count + kCapacity, acc_count + kCapacity + kPad, A{0});
  std::fill(work + kCapacity, work + kCapacity + kPad, A{0});
  std::fill(work_count + kCapacity, work_count + kCapacity + kPad, A{0});

  // Lane groups per tile: its memory stretch fills a buffer.
  const std::uint64_t groups_total = (lanes + grain - 1) / grain;
  const std::uint64_t tile_groups =
      footprint + kIn > kCapacity ? 0 : (kCapacity - kIn - footprint) / group_step + 1;
  if (tile_groups == 0) {
    reduce_one_by_one<T, kKind>(kernel, first, lanes, out, out_stride);
    return;
  }
  const AxisWalk rows_start = AxisWalk::over(geometry, phase);

  for (std::uint64_t group = 0; group < groups_total; group += tile_groups) {
    const std::uint64_t groups = std::min(tile_groups, groups_total - group);
    const std::uint64_t first_lane = group * grain;
    const std::uint64_t tile_lanes = std::min<std::uint64_t>(groups * grain, lanes - first_lane);
    // The tile's stretch of memory, in every row: from its lowest element
    // to its highest.
    const std::uint64_t last_group = (tile_lanes - 1) / grain;
    const std::uint64_t last_grain = (tile_lanes - 1) % grain;
    const std::uint64_t length = last_group * group_step + last_grain + 1 +
                                 (phases - 1) * static_cast<std::uint64_t>(distance);
    const T* stretch = first + static_cast<std::int64_t>(group * group_step) + lowest;
    const auto whole = static_cast<std::size_t>(length / kIn * kIn);
    const auto rest = static_cast<std::size_t>(length - whole);
    const std::size_t span = whole + (rest != 0 ? kIn : 0);

    AxisWalk rows = rows_start;
    bool first_row = true;
    do {
      const T* row = stretch + rows.offset;
      for (std::size_t i = 0; i < span; i += kIn) {
        Vec<T> x;
        if (i < whole) {
          x = load(row + i);
        } else {
          // The last elements through a copy: a whole vector could read
          // past the input's memory.
          std::memcpy(tail, row + whole, rest * sizeof(T));
          std::fill(tail + rest, tail + kIn, T{0});
          x = load(tail);
        }
        State state = first_row ? State{} : Lanes::load_state(acc + i, acc_count + i);
        Lanes::take(state, x, first_row, constants);
        Lanes::store_state(acc + i, acc_count + i, state);
      }
      first_row = false;
    } while (rows.next());

    // Each lane's phases, in order: S(w)[i] combines the w phases from i
    // on; S(2w)[i] = S(w)[i] with S(w)[i + w], S(w + 1)[i] = S(w)[i] with
    // the single phase at i + w; F by its bits from the highest. S(w) is
    // whole where its w phases lie in the stretch; each stage reads no
    // further than the stretch and a vector.
    const A* combined = acc;
    const A* combined_count = acc_count;
    if (phases > 1) {
      const auto valid = [&](std::uint64_t w) -> std::size_t {
        const std::uint64_t reach = (w - 1) * static_cast<std::uint64_t>(distance);
        return reach >= length ? 0 : static_cast<std::size_t>(length - reach);
      };
      const int top = 63 - std::countl_zero(phases);
      std::uint64_t width = 1;
      const A* from = acc;
      const A* from_count = acc_count;
      for (int bit = top - 1; bit >= 0; --bit) {
        const auto shift = static_cast<std::size_t>(width * static_cast<std::uint64_t>(distance));
        const std::size_t end = valid(2 * width);
        for (std::size_t i = 0; i < end; i += kIn) {
          State state = Lanes::load_state(from + i, from_count + i);
          Lanes::combine(state, Lanes::load_state(from + i + shift, from_count + i + shift));
          Lanes::store_state(work + i, work_count + i, state);
        }
        from = work;
        from_count = work_count;
        width *= 2;
        if ((phases >> bit) & 1) {
          const auto step = static_cast<std::size_t>(width * static_cast<std::uint64_t>(distance));
          const std::size_t single_end = valid(width + 1);
          for (std::size_t i = 0; i < single_end; i += kIn) {
            State state = Lanes::load_state(work + i, work_count + i);
            Lanes::combine(state, Lanes::load_state(acc + i + step, acc_count + i + step));
            Lanes::store_state(work + i, work_count + i, state);
          }
          width += 1;
        }
      }
      combined = work;
      combined_count = work_count;
    }

    // Each lane's state at its own first element, gathered and finished a
    // vector at a time.
    std::uint64_t lane = 0;
    std::uint64_t at_group = 0;
    std::uint64_t at_grain = 0;
    while (lane < tile_lanes) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kIn, tile_lanes - lane));
      for (std::size_t l = 0; l < kIn; ++l) {
        // Lanes past the end repeat the last one.
        const auto at = static_cast<std::size_t>(at_group + at_grain);
        dense[l] = combined[at];
        dense_count[l] = combined_count[at];
        if (l + 1 < n) {
          if (++at_grain == grain) {
            at_grain = 0;
            at_group += group_step;
          }
        }
      }
      if (++at_grain == grain) {
        at_grain = 0;
        at_group += group_step;
      }
      const Vec<T> value = Lanes::finish(Lanes::load_state(dense, dense_count), constants);
      T* to = out + static_cast<std::int64_t>(first_lane + lane) * out_stride;
      if (n == kIn && out_stride == 1) {
        store(to, value);
      } else {
        store(results, value);
        store_results(results, n, to, out_stride);
      }
      lane += n;
    }
  }
}

/// One row of kLanes<T> packed lanes (kPacked vectors) taken into `state`:
/// its phases in order. The sums of pairs into a type twice as wide take
/// both phases of a pair at once.
template <Element T, LaneKind kKind, class A, std::size_t kPacked, bool kFirst>
MORVANEL_KERNEL_INLINE void take_packed_row(typename AnyOrderLanes<T, kKind, A>::State& state,
                                            const T* row, const CallConstants<T>& c) noexcept {
  using Lanes = AnyOrderLanes<T, kKind, A>;
  constexpr bool kPairs = kPacked == 2 && sizeof(A) == 2 * sizeof(T) &&
                          (kKind == LaneKind::int32_sum || kKind == LaneKind::int32_shifted_mean ||
                           kKind == LaneKind::int32_saturated_sum);
  if constexpr (kPairs) {
    for (std::size_t w = 0; w < 2; ++w) {
      const Vec<A> sums = pair_sums(load(row + w * kLanes<T>));
      state.sum[w] = kFirst ? sums : add(state.sum[w], sums);
    }
  } else {
    Vec<T> phase[kPacked];
    load_phases<kPacked>(row, phase);
    for (std::size_t d = 0; d < kPacked; ++d)
      Lanes::take(state, phase[d], kFirst && d == 0, c);
  }
}

/// Phases, then rows, for packed lanes (BatchPlan::packed): each row of
/// kLanes<T> lanes is kPacked vectors, split into its phases, taken in
/// order, and the rows in order. That is the visiting order where the
/// phases are the innermost axis, so float max and min take it there; the
/// order-free arithmetic takes it whatever the phase axis. Lanes short of a
/// whole vector go to a form that reads only their windows.
template <Element T, LaneKind kKind, class A, std::size_t kPacked>
void reduce_any_order_packed(const BatchKernel<T>& kernel, const T* first, std::size_t lanes,
                             T* out, std::int64_t out_stride) {
  using Lanes = AnyOrderLanes<T, kKind, A>;
  using State = typename Lanes::State;
  constexpr std::size_t kIn = kLanes<T>;
  const BatchGeometry& geometry = kernel.geometry;
  const CallConstants<T> constants(kernel.params, geometry.window_size);
  const RowOffsets rows(geometry, kernel.plan.phase_axis);
  alignas(32) T results[kIn];
  const std::size_t whole = lanes / kIn * kIn;
  for (std::size_t block = 0; block < whole; block += kIn) {
    const T* lanes_first = first + static_cast<std::int64_t>(block * kPacked);
    State state{};
    take_packed_row<T, kKind, A, kPacked, true>(state, lanes_first, constants);
    rows.after_first([&](std::int64_t offset) {
      take_packed_row<T, kKind, A, kPacked, false>(state, lanes_first + offset, constants);
    });
    const Vec<T> value = Lanes::finish(state, constants);
    T* to = out + static_cast<std::int64_t>(block) * out_stride;
    if (out_stride == 1) {
      store(to, value);
    } else {
      store(results, value);
      store_results(results, kIn, to, out_stride);
    }
  }
  if (whole < lanes) {
    const T* rest = first + static_cast<std::int64_t>(whole * kPacked);
    T* rest_out = out + static_cast<std::int64_t>(whole) * out_stride;
    if constexpr (is_float_element<T>) {
      // The expanded form takes rows first, which is not the visiting order
      // of these windows; their own walk is.
      reduce_in_order<T, kKind, 0>(kernel, rest, lanes - whole, rest_out, out_stride);
    } else {
      reduce_any_order<T, kKind, A>(kernel, rest, lanes - whole, rest_out, out_stride);
    }
  }
}

/// Where a unit of kLanes<T> lanes of the picked any_order form finds its
/// elements at one position: for types of one or two bytes two 32-byte
/// windows (a half of the unit each) and the controls that pick its lanes
/// from them; for wider types the index of permute_two over two vectors.
/// Worked out per call, once for each channel its first lane can have.
template <Element T>
struct PickPattern {
  bool fits = false;
  std::int64_t window[2] = {0, 0};  // element offsets of the halves' windows
  Vec<std::uint8_t> low;
  Vec<std::uint8_t> high;
  Vec<std::int32_t> index;
  std::int64_t advance = 0;  // to the next unit's first lane
  std::int64_t reach = 0;    // elements read past the unit's first lane
};

template <Element T>
PickPattern<T> pick_pattern(const BatchGeometry& geometry, std::uint64_t channel) noexcept {
  constexpr std::size_t kIn = kLanes<T>;
  PickPattern<T> pattern;
  const std::int64_t base = lane_offset(geometry, channel);
  pattern.advance = lane_offset(geometry, channel + kIn) - base;
  std::int64_t offset[kIn];
  for (std::size_t l = 0; l < kIn; ++l)
    offset[l] = lane_offset(geometry, channel + l) - base;
  if constexpr (sizeof(T) <= 2) {
    constexpr std::int64_t kWindow = 32 / sizeof(T);
    std::uint8_t low[32];
    std::uint8_t high[32];
    pattern.fits = true;
    for (std::size_t h = 0; h < 2; ++h) {
      pattern.window[h] = offset[h * kIn / 2];
      pattern.reach = std::max(pattern.reach, pattern.window[h] + kWindow - 1);
      for (std::size_t l = h * kIn / 2; l < (h + 1) * kIn / 2; ++l) {
        const std::int64_t at = offset[l] - pattern.window[h];
        if (at < 0 || at >= kWindow) pattern.fits = false;
        for (std::size_t b = 0; b < sizeof(T); ++b) {
          const auto byte = static_cast<std::uint8_t>(at * static_cast<std::int64_t>(sizeof(T)) +
                                                      static_cast<std::int64_t>(b));
          const std::size_t i = l * sizeof(T) + b;
          low[i] = byte < 16 ? byte : 0x80;
          high[i] = byte < 16 ? 0x80 : static_cast<std::uint8_t>(byte - 16);
        }
      }
    }
    pattern.low = load(low);
    pattern.high = load(high);
  } else {
    std::int32_t at[kLanes<std::int32_t>] = {};
    pattern.fits = true;
    for (std::size_t l = 0; l < kIn; ++l) {
      if (offset[l] < 0 || offset[l] >= static_cast<std::int64_t>(2 * kIn)) pattern.fits = false;
      at[l] = static_cast<std::int32_t>(offset[l]);
    }
    pattern.reach = static_cast<std::int64_t>(2 * kIn) - 1;
    if (pattern.fits) pattern.index = unit_index<T>(at, true);
  }
  return pattern;
}

template <Element T>
MORVANEL_KERNEL_INLINE Vec<T> pick_unit(const T* unit, const PickPattern<T>& pattern) noexcept {
  if constexpr (sizeof(T) <= 2) {
    return reinterpret<T>(
        pick_bytes(reinterpret_cast<const std::uint8_t*>(unit + pattern.window[0]),
                   reinterpret_cast<const std::uint8_t*>(unit + pattern.window[1]), pattern.low,
                   pattern.high));
  } else {
    return permute_two(load(unit), load(unit + kLanes<T>), pattern.index);
  }
}

/// Every position of the windows, in visiting order, picked as a vector of
/// neighbouring lanes from two windows of memory: for lanes that are not
/// packed but lie close together, the channels of a channels-last image.
/// The positions come in visiting order, so float max and min may take it
/// too. Units near the batch's end, whose windows could pass the input's
/// last element, and lanes short of a whole unit go to the expanded form.
template <Element T, LaneKind kKind, class A>
void reduce_any_order_picked(const BatchKernel<T>& kernel, const T* first, std::size_t lanes,
                             T* out, std::int64_t out_stride) {
  using Lanes = AnyOrderLanes<T, kKind, A>;
  using State = typename Lanes::State;
  constexpr std::size_t kIn = kLanes<T>;
  const BatchGeometry& geometry = kernel.geometry;
  const CallConstants<T> constants(kernel.params, geometry.window_size);
  const RowOffsets positions(geometry, geometry.axes);
  PickPattern<T> patterns[kMostPickedGrain];
  for (std::uint64_t channel = 0; channel < geometry.grain; ++channel)
    patterns[channel] = pick_pattern<T>(geometry, channel);
  const std::int64_t last = lane_offset(geometry, lanes - 1);
  alignas(32) T results[kIn];
  std::uint64_t channel = 0;
  std::int64_t start = 0;
  std::size_t done = 0;
  for (; done + kIn <= lanes; done += kIn) {
    const PickPattern<T>& pattern = patterns[channel];
    if (start + pattern.reach > last) break;
    const T* unit = first + start;
    State state{};
    Lanes::take(state, pick_unit(unit, pattern), true, constants);
    positions.after_first([&](std::int64_t offset) {
      Lanes::take(state, pick_unit(unit + offset, pattern), false, constants);
    });
    const Vec<T> value = Lanes::finish(state, constants);
    T* to = out + static_cast<std::int64_t>(done) * out_stride;
    if (out_stride == 1) {
      store(to, value);
    } else {
      store(results, value);
      store_results(results, kIn, to, out_stride);
    }
    start += pattern.advance;
    channel = (channel + kIn) % geometry.grain;
  }
  if (done < lanes) {
    // The rest starts on a whole lane group, as a batch does: the lanes of
    // its first group already done get the same values again.
    done -= done % geometry.grain;
    const T* rest = first + lane_offset(geometry, done);
    T* rest_out = out + static_cast<std::int64_t>(done) * out_stride;
    if constexpr (is_float_element<T>) {
      // As for packed lanes: the expanded form is not their visiting order.
      reduce_in_order<T, kKind, 0>(kernel, rest, lanes - done, rest_out, out_stride);
    } else {
      reduce_any_order<T, kKind, A>(kernel, rest, lanes - done, rest_out, out_stride);
    }
  }
}

/// Calls `body.template operator()<A>()` with the accumulator type of an
/// any_order call: T for max and min, f64 for the sums past the int32
/// ones, u16 for the u8 sums that stay below 2^16, int32 otherwise.
template <Element T, LaneKind kKind, class Body>
void with_accumulator(std::uint64_t window_size, Body&& body) {
  if constexpr (kKind == LaneKind::max || kKind == LaneKind::max_skipping ||
                kKind == LaneKind::min || kKind == LaneKind::min_skipping) {
    body.template operator()<T>();
  } else if constexpr (kKind == LaneKind::f64_sum || kKind == LaneKind::f64_sum_f64_counted) {
    body.template operator()<double>();
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    if (window_size <= 0xFFFF / 0xFF) {
      body.template operator()<std::uint16_t>();
    } else {
      body.template operator()<std::int32_t>();
    }
  } else {
    body.template operator()<std::int32_t>();
  }
}

// ---------------------------------------------------------------------------
// The entry.

template <Element T>
void run_batch(const BatchKernel<T>& kernel, const T* first, std::size_t lanes, T* out,
               std::int64_t out_stride) {
  if (lanes == 0) return;
  const BatchPlan& plan = kernel.plan;
  if (plan.family == BatchFamily::nearest) {
    copy_first_elements(kernel.geometry, first, lanes, out, out_stride);
    return;
  }
  // Lanes walked backwards through memory are taken from the other end, so
  // that every family sees them forwards; only a grain of 1 can be.
  if (kernel.geometry.lane_stride < 0 && kernel.geometry.grain == 1 &&
      plan.family != BatchFamily::one_by_one) {
    BatchKernel<T> forwards = kernel;
    forwards.geometry.lane_stride = -kernel.geometry.lane_stride;
    const auto last = static_cast<std::int64_t>(lanes - 1);
    run_batch(forwards, first + last * kernel.geometry.lane_stride, lanes, out + last * out_stride,
              -out_stride);
    return;
  }
  with_lane_kind<T>(plan.kind, [&]<LaneKind kKind>() {
    if constexpr (kKind == LaneKind::nearest) {
      copy_first_elements(kernel.geometry, first, lanes, out, out_stride);
    } else {
      constexpr bool kExtreme = kKind == LaneKind::max || kKind == LaneKind::max_skipping ||
                                kKind == LaneKind::min || kKind == LaneKind::min_skipping;
      constexpr bool kInOrderType =
          is_float_element<T> || (std::is_same_v<T, std::int64_t> && !kExtreme);
      switch (plan.family) {
        case BatchFamily::in_order:
          if constexpr (kInOrderType && kKind != LaneKind::f64_sum_counted) {
            // Max and min take packed lanes in the any_order forms; only
            // the rest reach them here.
            const std::uint64_t packing = kExtreme ? 0 : plan.in_order_packed;
            switch (packing) {
              case 1:
                reduce_in_order<T, kKind, 1>(kernel, first, lanes, out, out_stride);
                break;
              case 2:
                reduce_in_order<T, kKind, 2>(kernel, first, lanes, out, out_stride);
                break;
              case 4:
                reduce_in_order<T, kKind, 4>(kernel, first, lanes, out, out_stride);
                break;
              case 8:
                reduce_in_order<T, kKind, 8>(kernel, first, lanes, out, out_stride);
                break;
              default:
                reduce_in_order<T, kKind, 0>(kernel, first, lanes, out, out_stride);
                break;
            }
            return;
          }
          break;
        case BatchFamily::any_order:
          if constexpr (kExtreme || (!is_float_element<T> && !std::is_same_v<T, std::int64_t> &&
                                     kKind != LaneKind::f64_sum_counted)) {
            // Float max and min read packed lanes phases first only where
            // that is their visiting order.
            const std::uint64_t packing =
                is_float_element<T> && !plan.phases_innermost ? 0 : plan.packed;
            with_accumulator<T, kKind>(kernel.geometry.window_size, [&]<class A>() {
              // The sums of windows too large for int32 (or for u16, for
              // u8) go to the expanded form alone: packed forms of them
              // would double the kernels' code for windows of thousands.
              constexpr bool kLarge =
                  (kKind == LaneKind::f64_sum || kKind == LaneKind::f64_sum_f64_counted ||
                   std::is_same_v<A, std::int32_t>) &&
                  kIntegerSumLimit<T> != 0 && !(sizeof(T) == 2 && std::is_same_v<A, std::int32_t>);
              if constexpr (kLarge) {
                return reduce_any_order<T, kKind, A>(kernel, first, lanes, out, out_stride);
              }
              switch (packing) {
                case 1:
                  return reduce_any_order_packed<T, kKind, A, 1>(kernel, first, lanes, out,
                                                                 out_stride);
                case 2:
                  return reduce_any_order_packed<T, kKind, A, 2>(kernel, first, lanes, out,
                                                                 out_stride);
                case 4:
                  return reduce_any_order_packed<T, kKind, A, 4>(kernel, first, lanes, out,
                                                                 out_stride);
                case 8:
                  return reduce_any_order_packed<T, kKind, A, 8>(kernel, first, lanes, out,
                                                                 out_stride);
                default:
                  if (plan.picked) {
                    return reduce_any_order_picked<T, kKind, A>(kernel, first, lanes, out,
                                                                out_stride);
                  }
                  return reduce_any_order<T, kKind, A>(kernel, first, lanes, out, out_stride);
              }
            });
            return;
          }
          break;
        default:
          break;
      }
      reduce_one_by_one<T, kKind>(kernel, first, lanes, out, out_stride);
    }
  });
}

}  // namespace morvanel::MORVANEL_KERNEL_NAMESPACE
