// dispatch_block_reduce: validation, element-type dispatch and the run of
// the engine for one call of block_reduce.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interface/stride_list.h"
#include "python/capi.h"
#include "python/fallible.h"
#include "python/owned_ref.h"

namespace morvanel::interface {

/// Checks the method, the axes and the stride list, matches the element
/// type, runs the engine and returns the new result array. `a` is known to be
/// a NumPy array (or subclass instance) and is borrowed; the stride list is
/// taken over; the method text is the str's own UTF-8, borrowed.
python::Fallible<python::OwnedRef> dispatch_block_reduce(PyObject* a, StrideList stride,
                                                         const char* method_text,
                                                         std::size_t method_length,
                                                         bool fill_present, double fill_value,
                                                         bool skipna);

}  // namespace morvanel::interface
