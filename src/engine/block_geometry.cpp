/*
 * Cuts an input shape into blocks per axis (block counts and window extents) and decides whether a
 * view may take the row reduction path. Axes beyond the shorter of shape and block sizes are
 * ignored.
 */
#include "engine/block_geometry.h"

#include <algorithm>

#include "runtime/fatal_error.h"

namespace morvanel {

Shape compute_out_shape(const Shape& shape, std::span<const std::uint64_t> block_sizes) {
  const std::size_t axes = std::min(shape.size(), block_sizes.size());
  Shape out_shape;
  for (std::size_t i = 0; i < axes; ++i) {
    check_invariant(block_sizes[i] != 0, "block sizes are at least 1");
    // For example, shape 10 with block 4 gives 2 blocks (indices 8 and 9 dropped). Shape 3 with
    // block 4 gives 1.
    out_shape.push_back(std::max<std::uint64_t>(1, shape[i] / block_sizes[i]));
  }
  return out_shape;
}

Shape compute_window(const Shape& shape, std::span<const std::uint64_t> block_sizes) {
  const std::size_t axes = std::min(shape.size(), block_sizes.size());
  Shape window;
  for (std::size_t i = 0; i < axes; ++i) {
    // Shape 3 with block 4 gives window 3. An empty axis (shape 0) still gets window 1.
    window.push_back(std::max<std::uint64_t>(1, std::min(shape[i], block_sizes[i])));
  }
  return window;
}

template <Element T>
bool can_reduce_rows_contiguous(const StridedView<T>& view,
                                std::span<const std::uint64_t> block_sizes) {
  const std::size_t axes = view.ndim();
  if (axes < 2) return false;
  // The block sizes of the last two axes are not consulted here.
  check_invariant(block_sizes.size() >= axes - 2, "a block size for every leading axis");
  for (std::size_t i = 0; i + 2 < axes; ++i) {
    if (block_sizes[i] != 1) return false;
  }
  return is_c_contiguous(view);
}

#define MORVANEL_INSTANTIATE(T)                                      \
  template bool can_reduce_rows_contiguous<T>(const StridedView<T>&, \
                                              std::span<const std::uint64_t>);
MORVANEL_FOR_EACH_ELEMENT_TYPE(MORVANEL_INSTANTIATE)
#undef MORVANEL_INSTANTIATE

}  // namespace morvanel
