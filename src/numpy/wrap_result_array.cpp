#include "numpy/wrap_result_array.h"

#include "numpy/numpy_abi.h"
#include "numpy/numpy_api.h"
#include "python/call.h"
#include "python/pending_error.h"
#include "runtime/fatal_error.h"

namespace morvanel::numpy::detail {
namespace {

// An empty result has no buffer, but NumPy must not be handed a null data
// pointer (it would allocate memory of its own), and NumPy derives the
// aligned flag from the pointer. No element is ever read or written here.
alignas(alignof(std::max_align_t)) unsigned char empty_result_storage[alignof(std::max_align_t)];

}  // namespace

python::OwnedRef wrap_buffer(int type_number, std::size_t element_size, std::size_t alignment,
                             ReleaseBuffer release, void* buffer, std::size_t length,
                             const Shape& shape, const Strides& element_strides) {
  check_invariant(alignment <= alignof(std::max_align_t), "element types are fundamental");
  abi::npy_intp dims[kMaxAxes];
  abi::npy_intp byte_strides[kMaxAxes];
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    dims[axis] = static_cast<abi::npy_intp>(shape[axis]);
    byte_strides[axis] = element_strides[axis] * static_cast<abi::npy_intp>(element_size);
  }
  void* data = buffer != nullptr ? buffer : static_cast<void*>(empty_result_storage);
  const std::size_t capacity = buffer != nullptr ? length : 0;
  python::OwnedRef holder = make_buffer_holder(release, data, length, capacity);

  auto new_from_descr = api_function<abi::NewFromDescrFn>(abi::kSlotNewFromDescr);
  // NumPy takes over the descriptor reference, also when it fails.
  python::OwnedRef array = python::OwnedRef::steal(new_from_descr(
      array_type(), element_descr(type_number).release(), static_cast<int>(shape.size()), dims,
      byte_strides, data, abi::kArrayWriteable, nullptr));
  if (!array) {
    PyObject* numpy_error = PyErr_GetRaisedException();
    holder.reset();
    if (numpy_error != nullptr) {
      PyErr_SetRaisedException(numpy_error);
      python::write_unraisable(nullptr);
    }
    fatal_error("PyObject pointer is null");
  }

  auto set_base_object = api_function<abi::SetBaseObjectFn>(abi::kSlotSetBaseObject);
  // NumPy takes over the holder reference, also when it fails; the array
  // then points at freed memory and must never be returned.
  if (set_base_object(array.get(), holder.release()) < 0) {
    std::string description = python::describe_error(python::fetch_error());
    array.reset();
    fatal_error("Failed to set the base object of the result array: " + description);
  }
  return array;
}

}  // namespace morvanel::numpy::detail
