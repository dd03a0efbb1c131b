// Read-only borrows of an array, recorded in the BorrowRegistry for the span
// in which native code reads the array without the interpreter lock.
#pragma once

#include <utility>

#include "numpy/borrow_registry.h"
#include "numpy/typed_array.h"
#include "python/owned_ref.h"
#include "runtime/fatal_error.h"
#include "vocabulary/element_type.h"

namespace morvanel::numpy {

namespace detail {
/// Records a shared borrow of `array`; refused or failed, a fatal error.
BorrowKey record_shared_borrow(PyObject* array);
/// Removes a recorded shared borrow; false when the registry has no record
/// of it.
bool erase_shared_borrow(const BorrowKey& key) noexcept;
/// Reports a borrow that could not be removed while unwinding.
void report_lost_borrow() noexcept;
}  // namespace detail

/// A shared borrow of an array of T, holding its own reference to the
/// array. Released by `release_shared_borrow`, or on destruction when it is
/// still held (an early exit or an unwinding fatal error).
template <Element T>
class SharedBorrow {
 public:
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (held_ && !detail::erase_shared_borrow(key_)) detail::report_lost_borrow();
  }

  TypedArray<T> array() const noexcept { return TypedArray<T>{array_.get()}; }

 private:
  explicit SharedBorrow(TypedArray<T> array)
      : array_(python::OwnedRef::borrow(array.object)),
        key_(detail::record_shared_borrow(array.object)) {}

  template <Element U>
  friend SharedBorrow<U> acquire_shared_borrow(TypedArray<U> array);
  template <Element U>
  friend void release_shared_borrow(SharedBorrow<U>& borrow);

  python::OwnedRef array_;
  BorrowKey key_;
  bool held_ = true;
};

/// Borrows the array for reading. Refused while an exclusive borrow of
/// overlapping memory is recorded, by this module or any other on the same
/// registry: a fatal error reporting that the array is already borrowed.
template <Element T>
SharedBorrow<T> acquire_shared_borrow(TypedArray<T> array) {
  return SharedBorrow<T>(array);
}

/// Ends the borrow and drops its array reference.
template <Element T>
void release_shared_borrow(SharedBorrow<T>& borrow) {
  if (!borrow.held_) return;
  borrow.held_ = false;
  const bool erased = detail::erase_shared_borrow(borrow.key_);
  borrow.array_.reset();
  check_invariant(erased, "a shared borrow is recorded until it is released");
}

}  // namespace morvanel::numpy
