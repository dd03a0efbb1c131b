// NumPy descriptors: the descriptor of each element type, equivalence, and
// the element size of any descriptor under either major version's layout.
#pragma once

#include <cstdint>

#include "numpy/numpy_abi.h"
#include "python/capi.h"
#include "python/owned_ref.h"
#include "vocabulary/element_type.h"

namespace morvanel::numpy {

/// NumPy's type number for an element type. The rule is by width: i32 is
/// the native 32-bit C type (`long` only where it is 32 bits wide, else
/// `int`), i64 the 64-bit `long long`.
template <Element T>
inline constexpr int numpy_type_number = [] {
  if constexpr (std::is_same_v<T, float>) return abi::kTypeFloat;
  if constexpr (std::is_same_v<T, double>) return abi::kTypeDouble;
  if constexpr (std::is_same_v<T, std::int16_t>) return abi::kTypeShort;
  if constexpr (std::is_same_v<T, std::int32_t>) {
    return sizeof(long) == 4 ? abi::kTypeLong : abi::kTypeInt;
  }
  if constexpr (std::is_same_v<T, std::int64_t>) return abi::kTypeLongLong;
  if constexpr (std::is_same_v<T, std::uint8_t>) return abi::kTypeUByte;
  if constexpr (std::is_same_v<T, std::uint16_t>) return abi::kTypeUShort;
}();

static_assert(sizeof(int) == 4 && sizeof(short) == 2 && sizeof(long long) == 8);

/// A new reference to NumPy's descriptor for `type_number`. NumPy returning
/// null is the fatal error "PyObject pointer is null".
python::OwnedRef element_descr(int type_number);

/// True when the descriptors are the same object or NumPy finds them
/// equivalent (same kind, size and byte order).
bool descr_equivalent(PyObject* first, PyObject* second);

/// NumPy's C feature version, read once per process.
unsigned int c_feature_version();

/// The element size in bytes of a descriptor, read through the layout of
/// the running NumPy's major version.
std::int64_t descr_element_size(PyObject* descr);

}  // namespace morvanel::numpy
