/*
 * Connects SharedBorrow to the borrow registry capsule. It records shared borrows, turning a
 * refusal or any other failure into a fatal error, removes them again, and reports a release whose
 * record was missing.
 */
#include "numpy/shared_borrow.h"

#include <source_location>

#include "runtime/fatal_error.h"

namespace morvanel::numpy::detail {

BorrowKey record_shared_borrow(PyObject* array) {
  const BorrowRegistryCapsule& registry = borrow_registry();
  BorrowKey key{};
  const int status = registry.acquire_shared(registry.state, array, &key);
  if (status == kBorrowRefused) {
    fatal_error(
        "array is already borrowed: an exclusive borrow of overlapping memory is recorded in the "
        "borrow registry");
  }
  // Any status that is neither refused nor done is a failure with a Python error pending, and its
  // description goes into the fatal message.
  if (status != kBorrowDone) {
    fatal_error("the borrow registry refused the array: " +
                python::describe_error(python::fetch_error()));
  }
  return key;
}

bool erase_shared_borrow(const BorrowKey& key) noexcept {
  // The registry was found when the borrow was recorded, so this cannot fail.
  const BorrowRegistryCapsule& registry = borrow_registry();
  // Any status other than kBorrowDone, a missing record included, gives false; the caller decides
  // whether that is fatal.
  return registry.release_shared(registry.state, &key) == kBorrowDone;
}

void report_lost_borrow() noexcept {
  report_fatal_error("a shared borrow was not recorded when it was released",
                     std::source_location::current());
}

}  // namespace morvanel::numpy::detail
