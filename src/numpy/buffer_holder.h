// BufferHolder: the Python object that owns a result buffer and is the base
// of the NumPy array over it; freeing the array frees the holder, and the
// holder's deallocation frees the buffer.
#pragma once

#include <cstddef>

#include "python/capi.h"
#include "python/owned_ref.h"

namespace morvanel::numpy {

/// Frees a buffer given its pointer, its length and its capacity (both in
/// elements).
using ReleaseBuffer = void (*)(void* buffer, std::size_t length, std::size_t capacity);

/// The instance layout, fields in this order after the object header.
struct BufferHolderObject {
  PyObject ob_base;
  ReleaseBuffer release;
  void* buffer;
  std::size_t length;
  std::size_t capacity;
};

/// The qualified name Python shows for the class.
inline constexpr const char* kBufferHolderName = "morvanel_numpy.BufferHolder";

/// The holder class (made once per process, never instantiable from
/// Python). When it cannot be made, the Python error is reported as
/// unraisable and the call ends with a fatal error naming the class.
PyTypeObject* buffer_holder_type();

/// A new holder that owns `buffer` from now on, also when it fails: the
/// buffer is then released and the call ends with the fatal error
/// "Failed to create slice container: ...".
python::OwnedRef make_buffer_holder(ReleaseBuffer release, void* buffer, std::size_t length,
                                    std::size_t capacity);

}  // namespace morvanel::numpy
