// METHOD_TABLE: the method names and their codes. METHODS, the name lookup
// and the method error message are all made from it, so they always list the
// same names in the same order.
#pragma once

#include <array>
#include <string_view>

#include "vocabulary/reduce_method.h"

namespace morvanel::interface {

struct MethodRow {
  std::string_view name;
  ReduceMethod code;
};

inline constexpr std::array<MethodRow, 5> METHOD_TABLE = {{
    {"mean", ReduceMethod::mean},
    {"max", ReduceMethod::max},
    {"min", ReduceMethod::min},
    {"sum", ReduceMethod::sum},
    {"nearest", ReduceMethod::nearest},
}};

}  // namespace morvanel::interface
