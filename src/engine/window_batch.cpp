#include "engine/window_batch.h"

#include <algorithm>
#include <limits>

namespace morvanel {
namespace {

std::uint64_t magnitude(std::int64_t x) noexcept {
  return x < 0 ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
}

/// How many elements of memory a lane group spans for each element the
/// kernels use, at most: past it a contiguous pass over the lanes' memory
/// would mostly read what belongs to no window, and the lanes are walked
/// one by one instead.
constexpr std::uint64_t kMostSpanPerElement = 4;

/// The in_order kernels gather a tile's lanes by 32-bit offsets from its
/// first: a tile of at most 64 lanes must span less than 2^31 elements.
constexpr std::uint64_t kMostGatherStep = (std::uint64_t{1} << 31) / 64 - 1;

/// The largest magnitude of T, for the exactness of f64 sums.
template <Element T>
constexpr double largest_magnitude() noexcept {
  return std::max(static_cast<double>(std::numeric_limits<T>::max()),
                  -static_cast<double>(std::numeric_limits<T>::min()));
}

/// Whether every unit of kLanes lanes (32 bytes of them) lies within what
/// the picked any_order form reads: for types of one or two bytes each half
/// of the unit within 32 bytes from its first lane, for wider ones the unit
/// within two vectors. The units' offsets depend only on the channel of
/// their first lane.
template <Element T>
bool units_pick(const BatchGeometry& geometry) noexcept {
  constexpr std::uint64_t kGrains = 8;  // kMostPickedGrain of the kernels
  constexpr std::int64_t kIn = 32 / sizeof(T);
  if (geometry.grain > kGrains || geometry.lane_stride <= 0) return false;
  const auto offset = [&](std::uint64_t m) {
    return static_cast<std::int64_t>(m / geometry.grain) * geometry.lane_stride +
           static_cast<std::int64_t>(m % geometry.grain);
  };
  for (std::uint64_t channel = 0; channel < geometry.grain; ++channel) {
    const std::int64_t base = offset(channel);
    if constexpr (sizeof(T) <= 2) {
      for (std::int64_t half = 0; half < 2; ++half) {
        const std::int64_t window = offset(channel + static_cast<std::uint64_t>(half * kIn / 2));
        const std::int64_t end =
            offset(channel + static_cast<std::uint64_t>((half + 1) * kIn / 2 - 1));
        if (end - window >= kIn) return false;
      }
    } else if (offset(channel + kIn - 1) - base >= 2 * kIn) {
      return false;
    }
  }
  return true;
}

}  // namespace

template <Element T>
BatchPlan plan_batches(const ReduceParams<T>& params, const BatchGeometry& geometry) {
  BatchPlan plan;
  plan.kind = select_lane(params, geometry.window_size);
  plan.phase_axis = geometry.axes;
  if (plan.kind == LaneKind::nearest) {
    plan.family = BatchFamily::nearest;
    return plan;
  }

  const std::uint64_t group_step = magnitude(geometry.lane_stride);
  // The phase axis: the window axis of the smallest stride, where a
  // window's elements along it stay within its lane group's step.
  std::uint64_t closest = UINT64_MAX;
  for (std::size_t k = 0; k < geometry.axes; ++k) {
    const std::uint64_t step = magnitude(geometry.stride[k]);
    if (step != 0 && step <= closest) {  // ties go to the later axis
      closest = step;
      plan.phase_axis = k;
    }
  }
  std::uint64_t used_per_group = geometry.grain;
  if (plan.phase_axis != geometry.axes) {
    const std::uint64_t phases = geometry.extent[plan.phase_axis];
    const std::uint64_t reach = (phases - 1) * closest + geometry.grain;
    if (geometry.grain > 1 && geometry.stride[plan.phase_axis] < 0) {
      plan.phase_axis = geometry.axes;  // a folded grain keeps its phases in memory order
    } else if (reach <= group_step) {
      used_per_group = phases * geometry.grain;
    } else {
      plan.phase_axis = geometry.axes;
    }
  }
  const bool dense = group_step != 0 && group_step <= kMostSpanPerElement * used_per_group &&
                     (geometry.grain == 1 || geometry.lane_stride > 0);
  if (plan.phase_axis == geometry.axes) {
    if (group_step == geometry.grain && geometry.lane_stride > 0) plan.packed = 1;
  } else if (geometry.grain == 1 && geometry.stride[plan.phase_axis] == 1) {
    const std::uint64_t phases = geometry.extent[plan.phase_axis];
    if ((phases == 2 || phases == 4 || phases == 8) &&
        geometry.lane_stride == static_cast<std::int64_t>(phases)) {
      plan.packed = phases;
    }
  }
  plan.picked = plan.packed == 0 && dense && units_pick<T>(geometry);
  if (geometry.grain == 1 && geometry.lane_stride > 0 && plan.phase_axis != geometry.axes &&
      geometry.stride[plan.phase_axis] == 1 && geometry.extent[plan.phase_axis] >= 2 &&
      (sizeof(T) == 4 || sizeof(T) == 8)) {
    // Phases in blocks of a vector's lanes; rows, when the phases come
    // first, a few (kMostStagedRows of the kernels).
    const std::uint64_t unit = 32 / sizeof(T);
    const std::uint64_t phases = geometry.extent[plan.phase_axis];
    std::uint64_t rows = 1;
    for (std::size_t k = 0; k < geometry.axes; ++k) {
      if (k != plan.phase_axis) rows *= geometry.extent[k];
    }
    plan.phases_outermost = plan.phase_axis == 0 && geometry.axes > 1;
    const bool innermost = plan.phase_axis + 1 == geometry.axes;
    // Packed phases split by shuffles, cheaper than a transpose, up to 4
    // for f32 and 2 for f64.
    const bool packed_cheaper = plan.packed != 0 && innermost && plan.packed * sizeof(T) <= 16;
    plan.transposed =
        innermost ? !packed_cheaper && phases >= 3 - (plan.packed != 0 ? 1 : 0)
                  : plan.phases_outermost && plan.packed == 0 && phases <= unit && rows <= 16;
    // Packed phases outermost: each unit's rows split, then taken phase by
    // phase, for a few rows.
    if (plan.phases_outermost && plan.packed != 0 && rows <= 16) plan.in_order_packed = plan.packed;
  }
  plan.phases_innermost = plan.phase_axis == geometry.axes || plan.phase_axis + 1 == geometry.axes;
  if (plan.phases_innermost && !plan.transposed) plan.in_order_packed = plan.packed;

  const bool accumulates = plan.kind != LaneKind::max && plan.kind != LaneKind::max_skipping &&
                           plan.kind != LaneKind::min && plan.kind != LaneKind::min_skipping;
  if (plan.kind == LaneKind::f64_sum_counted) {
    plan.family = BatchFamily::one_by_one;  // more than 2^53 elements: only a broadcast has them
  } else if (is_float_element<T> || std::is_same_v<T, std::int64_t>) {
    const bool phase_outermost =
        plan.phase_axis == geometry.axes || (plan.phase_axis == 0 && geometry.stride[0] > 0);
    // Float max and min keep the first of equals: their rows and phases
    // combine in the visiting order, which the any_order forms keep when
    // the phases are outermost (rows first), packed innermost (phases
    // first), or picked position by position.
    if (!accumulates && !std::is_same_v<T, std::int64_t> && dense &&
        (phase_outermost || (plan.packed != 0 && plan.phases_innermost) || plan.picked)) {
      plan.family = BatchFamily::any_order;
    } else if (!accumulates && std::is_same_v<T, std::int64_t>) {
      plan.family = dense ? BatchFamily::any_order : BatchFamily::one_by_one;
    } else if (std::is_same_v<T, float> && accumulates &&
               geometry.window_size > (std::uint64_t{1} << 31)) {
      plan.family = BatchFamily::one_by_one;  // f32 counts its lanes in int32
    } else if (group_step > kMostGatherStep) {
      plan.family = BatchFamily::one_by_one;  // lanes too far apart for 32-bit gather offsets
    } else {
      plan.family = BatchFamily::in_order;
    }
  } else {
    // The integer sums combine rows in any order only while they are exact:
    // in int32 by the lane's own limit, in f64 while no sum can pass 2^53.
    const bool exact = !accumulates || kIntegerSumLimit<T> >= geometry.window_size ||
                       static_cast<double>(geometry.window_size) * largest_magnitude<T>() <= 0x1p53;
    plan.family = dense && exact ? BatchFamily::any_order : BatchFamily::one_by_one;
  }
  return plan;
}

#define MORVANEL_INSTANTIATE(T) \
  template BatchPlan plan_batches<T>(const ReduceParams<T>&, const BatchGeometry&);
MORVANEL_FOR_EACH_ELEMENT_TYPE(MORVANEL_INSTANTIATE)
#undef MORVANEL_INSTANTIATE

}  // namespace morvanel
