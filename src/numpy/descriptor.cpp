/*
 * Wraps the NumPy C-API table slots that deal with descriptors: getting the descriptor for a type
 * number, testing two descriptors for equivalence, and reading a descriptor's element size. The
 * size is read through the 1.x or 2.x descriptor struct, chosen by the C feature version that is
 * fetched on the first call and cached.
 */
#include "numpy/descriptor.h"

#include "numpy/numpy_api.h"
#include "python/once_cell.h"
#include "runtime/fatal_error.h"

namespace morvanel::numpy {
namespace {

python::OnceCell<unsigned int> feature_version_cell;

}  // namespace

python::OwnedRef element_descr(int type_number) {
  auto descr_from_type = api_function<abi::DescrFromTypeFn>(abi::kSlotDescrFromType);
  python::OwnedRef descr = python::OwnedRef::steal(descr_from_type(type_number));
  if (!descr) {
    PyErr_Clear();
    fatal_error("PyObject pointer is null");
  }
  return descr;
}

bool descr_equivalent(PyObject* first, PyObject* second) {
  // Identical pointers return before the API table is loaded or NumPy is called.
  if (first == second) return true;
  auto equiv_types = api_function<abi::EquivTypesFn>(abi::kSlotEquivTypes);
  return equiv_types(first, second) != 0;
}

unsigned int c_feature_version() {
  // Reading the version cannot fail; the cell only makes it once.
  return feature_version_cell.get_or_fail([]() -> python::Fallible<unsigned int> {
    return api_function<abi::GetNDArrayCFeatureVersionFn>(abi::kSlotGetNDArrayCFeatureVersion)();
  });
}

std::int64_t descr_element_size(PyObject* descr) {
  // Below the threshold, elsize is an int at the 1.x offset; from it on, it is an npy_intp one
  // pointer further along, as the layout asserts check.
  if (c_feature_version() < abi::kFirstFeatureVersion2) {
    return reinterpret_cast<const abi::DescrFields1*>(descr)->elsize;
  }
  return reinterpret_cast<const abi::DescrFields2*>(descr)->elsize;
}

}  // namespace morvanel::numpy
