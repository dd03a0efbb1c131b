// What one call asks of the engine: the input view and the settings shared
// by every window.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ndview/strided_view.h"
#include "vocabulary/element_type.h"
#include "vocabulary/reduce_method.h"

namespace morvanel {

/// The settings shared by every window of one call.
template <Element T>
struct ReduceParams {
  ReduceMethod method;
  std::optional<T> fill_value;
  bool skipna;
};

/// One call, as the interface hands it to the engine. Everything but the
/// view is a reference to the caller's values, which stay alive and
/// unchanged until the engine returns.
template <Element T>
struct ReduceRequest {
  StridedView<T> input;
  std::span<const std::uint64_t> block_sizes;
  const ReduceMethod& method;
  const std::optional<T>& fill_value;
  const bool& skipna;
};

}  // namespace morvanel
