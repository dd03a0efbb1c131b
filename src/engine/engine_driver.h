// The engine's Python-free core: one call of block_reduce for element type
// T, from the request to the filled result.
#pragma once

#include "engine/reduce_request.h"
#include "engine/result_array.h"
#include "vocabulary/element_type.h"

namespace morvanel {

/// Computes out_shape and the window extents, settles inputs with a
/// zero-length axis, picks the row path or the window path and returns the
/// filled C-order result. Touches no Python object.
///
/// An input with a zero-length axis gives, with no kernel run, an empty
/// result (null buffer, length 0) whose shape has 0 on every such axis and
/// out_shape on the others. Throws ResultAllocationRefused when the heap
/// refuses the result buffer, and FatalError for a broken invariant; what it
/// holds is freed on the way out.
template <Element T>
ResultArray<T> reduce_blocks(const ReduceRequest<T>& request);

}  // namespace morvanel
