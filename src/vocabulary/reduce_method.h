// The five reduction methods, as every layer names them.
#pragma once

#include <cstdint>

namespace morvanel {

/// The five methods, coded in the order of METHODS.
enum class ReduceMethod : std::uint8_t { mean = 0, max = 1, min = 2, sum = 3, nearest = 4 };

}  // namespace morvanel
