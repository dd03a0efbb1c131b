#include "engine/window_batch.h"

#include <bit>

namespace morvanel {

BatchShape choose_batch_shape(const BatchGeometry& geometry) noexcept {
  const bool unit = geometry.element_stride == 1;
  const std::uint64_t width = geometry.row_length;
  const bool side_by_side = geometry.lane_stride == static_cast<std::int64_t>(width);
  if (side_by_side && (width == 1 || width == 2 || width == 4 || width == 8)) {
    // The enumerators of each kind are in the order of the widths.
    const auto step = static_cast<std::uint8_t>(std::countr_zero(width));
    if (!unit && width > 1 && geometry.outer_axes == 1 && geometry.outer_extent[0] == width) {
      const auto square = static_cast<std::uint8_t>(BatchShape::square_side_by_side_2);
      return static_cast<BatchShape>(square + step - 1);
    }
    const BatchShape first = unit ? BatchShape::packed_1 : BatchShape::side_by_side_1;
    return static_cast<BatchShape>(static_cast<std::uint8_t>(first) + step);
  }
  return geometry.packed() ? BatchShape::packed_any : BatchShape::any;
}

}  // namespace morvanel
