// The engine's entry for the module interface, one instance per element type.
#pragma once

#include "engine/element_types.h"
#include "engine/engine_records.h"

namespace morvanel {

/// Reduces every block of the request's input. Called with the interpreter
/// lock held; releases it before reading the request and holds it again on
/// every way out. Throws ResultAllocationRefused (report as MemoryError) when
/// the result buffer is refused, FatalError for a broken invariant.
template <Element T>
ResultArray<T> block_reduce_typed(const ReduceRequest<T>& request);

}  // namespace morvanel
