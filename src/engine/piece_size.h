// How finely the paths cut their work for the pool.
#pragma once

#include <algorithm>
#include <cstdint>

namespace morvanel {

/// The least input, in elements, that a piece of parallel work reduces when
/// it was cut from a larger one. A piece of this size takes several times
/// as long as handing it to another thread: cutting finer only adds
/// hand-overs (a 64 x 64 mean cut to two rows a piece spent most of its
/// time in the pool). It counts input elements, not outputs, so that a few
/// huge windows are still cut apart.
inline constexpr std::uint64_t kMinPieceInput = 16384;

/// The fewest units (output rows or output elements) of `input_per_unit`
/// elements each that a cut-off piece holds: at least 1.
constexpr std::uint64_t min_units_per_piece(std::uint64_t input_per_unit) noexcept {
  return std::max<std::uint64_t>(1, kMinPieceInput / std::max<std::uint64_t>(1, input_per_unit));
}

}  // namespace morvanel
