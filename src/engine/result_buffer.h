// The result buffer: allocated once, zero-filled by the allocator itself,
// owned until it is handed to NumPy, and released with std::free.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/element_types.h"

namespace morvanel {

struct FreeDeleter {
  void operator()(void* pointer) const noexcept { std::free(pointer); }
};

template <Element T>
using ZeroedBuffer = std::unique_ptr<T[], FreeDeleter>;

/// `count` zero elements of T from the zero-filling heap allocation, so no
/// separate pass touches the memory; a byte size of 0 allocates nothing. A
/// refused allocation throws ResultAllocationRefused (a valid input may ask
/// for more than there is); a byte size beyond the signed 64-bit range is a
/// broken invariant.
template <Element T>
ZeroedBuffer<T> allocate_zeroed(std::uint64_t count);

}  // namespace morvanel
