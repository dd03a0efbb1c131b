// How an input is cut into blocks, and which path reduces it.
#pragma once

#include <cstdint>
#include <span>

#include "ndview/strided_view.h"
#include "vocabulary/element_type.h"

namespace morvanel {

/// Per axis max(1, floor(shape / block size)): a trailing partial block is
/// dropped, and an axis shorter than its block gives one block over all of it.
Shape compute_out_shape(const Shape& shape, std::span<const std::uint64_t> block_sizes);

/// Per axis max(1, min(shape, block size)): the extent of every window, so
/// output index j covers input indices j * window to j * window + window - 1.
Shape compute_window(const Shape& shape, std::span<const std::uint64_t> block_sizes);

/// Whether the row path may reduce `view`: at least two axes, block size 1 on
/// every axis before the last two, and a C-contiguous view. Then every window
/// is a rectangle of consecutive rows in one plane of the last two axes.
template <Element T>
bool can_reduce_rows_contiguous(const StridedView<T>& view,
                                std::span<const std::uint64_t> block_sizes);

}  // namespace morvanel
