// BorrowRegistry: the process-wide record of which array memory is borrowed
// for reading (shared) or writing (exclusive).
//
// Every extension module built on this layer uses one registry per process:
// the first one to need it stores a capsule on NumPy's core `multiarray`
// module, and all later ones find it there and call its function pointers,
// so they share one implementation and one set of records. The layout below
// is therefore an ABI: later versions may only append fields.
#pragma once

#include <cstdint>

#include "python/capi.h"

namespace morvanel::numpy {

extern "C" {

/// Where a borrow lies. An acquire fills it in; the matching release takes
/// it back, so a release does not depend on the array's fields staying put.
struct BorrowKey {
  /// The object owning the memory: the end of the array's chain of bases
  /// through NumPy arrays. Not referenced; the borrower keeps it alive.
  PyObject* owner;
  /// The byte range [begin, end) spanned by the elements (empty for an
  /// array without elements).
  std::uintptr_t begin;
  std::uintptr_t end;
  /// The array's data pointer.
  std::uintptr_t data;
  /// The gcd of the byte strides of the axes longer than 1; 0 when no axis
  /// is longer than 1.
  std::uint64_t stride_gcd;
  /// The element size in bytes.
  std::uint64_t element_size;
};

/// The registry's capsule. Every function is called with the interpreter
/// lock held and returns 0 when done, 1 when refused (an acquire that
/// conflicts with a recorded borrow, a release of a borrow not recorded) and
/// -1 with a Python error set when the object is not a NumPy array.
struct BorrowRegistryCapsule {
  std::uint64_t version;
  void* state;
  int (*acquire_shared)(void* state, PyObject* array, BorrowKey* key);
  int (*release_shared)(void* state, const BorrowKey* key);
  int (*acquire_exclusive)(void* state, PyObject* array, BorrowKey* key);
  int (*release_exclusive)(void* state, const BorrowKey* key);
};

}  // extern "C"

/// The attribute of NumPy's core `multiarray` module that holds the capsule.
inline constexpr const char* kBorrowRegistryAttribute = "_morvanel_borrow_registry";
/// The capsule's name.
inline constexpr const char* kBorrowRegistryCapsuleName = "morvanel_numpy.borrow_registry";
/// The version this layer writes; a registry reporting 0 is refused.
inline constexpr std::uint64_t kBorrowRegistryVersion = 1;

inline constexpr int kBorrowDone = 0;
inline constexpr int kBorrowRefused = 1;
inline constexpr int kBorrowError = -1;

/// The process's registry: found on NumPy's core `multiarray` module at the
/// first need, or created and stored there. A failure to find, create or
/// accept it is a fatal error of the call, and the next call tries again.
const BorrowRegistryCapsule& borrow_registry();

}  // namespace morvanel::numpy
