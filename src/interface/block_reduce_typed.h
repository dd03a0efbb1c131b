// block_reduce_typed: the run of the engine for one call, with the
// interpreter lock given up exactly around it. The engine's own entry,
// reduce_blocks, never sees Python.
#pragma once

#include "engine/reduce_request.h"
#include "engine/result_array.h"
#include "vocabulary/element_type.h"

namespace morvanel::interface {

/// Reduces every block of the request's input (reduce_blocks). Called with
/// the interpreter lock held; gives it up before the request is read and
/// holds it again on every way out, the deferred reference releases applied.
/// Throws ResultAllocationRefused (reported as MemoryError) when the result
/// buffer is refused, FatalError for a broken invariant.
template <Element T>
ResultArray<T> block_reduce_typed(const ReduceRequest<T>& request);

}  // namespace morvanel::interface
