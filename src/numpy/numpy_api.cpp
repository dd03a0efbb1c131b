/*
 * Finds NumPy's C-API function table on first use and caches it together with the name of the core
 * module. The path is: import numpy, parse its __version__ with numpy.lib.NumpyVersion, pick the
 * core module from the major version, import that module's multiarray, and unwrap its _ARRAY_API
 * capsule. Each public accessor here reaches the table through numpy_api(), so whichever runs
 * first triggers the load, and every step's Python error is passed back through Fallible.
 */
#include "numpy/numpy_api.h"

#include <cstdint>
#include <utility>

#include "numpy/numpy_abi.h"
#include "python/call.h"
#include "python/fallible.h"
#include "python/once_cell.h"
#include "python/owned_ref.h"
#include "python/pending_error.h"
#include "runtime/fatal_error.h"

namespace morvanel::numpy {
namespace {

using python::checked_call;
using python::Fallible;
using python::OwnedRef;
using python::PendingError;

// Keeping the table and the core-module name together lets a single load serve both load_numpy_api
// and numpy_core_module.
struct NumpyApi {
  void* const* table;
  std::string core_module;
};

python::OnceCell<NumpyApi> numpy_api_cell;

/// The core module moved from "numpy.core" to "numpy._core" in NumPy 2; the
/// installed major version decides, as NumPy's own version class reads it.
Fallible<std::string> locate_core_module() {
  Fallible<OwnedRef> numpy = checked_call([&] { return PyImport_ImportModule("numpy"); });
  MORVANEL_RETURN_IF_ERROR(numpy);
  Fallible<OwnedRef> version =
      checked_call([&] { return PyObject_GetAttrString(numpy.value().get(), "__version__"); });
  MORVANEL_RETURN_IF_ERROR(version);
  Fallible<OwnedRef> lib = checked_call([&] { return PyImport_ImportModule("numpy.lib"); });
  MORVANEL_RETURN_IF_ERROR(lib);
  Fallible<OwnedRef> version_class =
      checked_call([&] { return PyObject_GetAttrString(lib.value().get(), "NumpyVersion"); });
  MORVANEL_RETURN_IF_ERROR(version_class);
  // The version string is the only positional argument; `version` keeps it alive until the call
  // returns.
  PyObject* arguments[] = {version.value().get()};
  Fallible<OwnedRef> parsed = checked_call(
      [&] { return PyObject_Vectorcall(version_class.value().get(), arguments, 1, nullptr); });
  MORVANEL_RETURN_IF_ERROR(parsed);
  Fallible<OwnedRef> major =
      checked_call([&] { return PyObject_GetAttrString(parsed.value().get(), "major"); });
  MORVANEL_RETURN_IF_ERROR(major);

  // PyLong_AsUnsignedLong returns (unsigned long)-1 both as a real value and on error, so
  // PyErr_Occurred tells the two apart.
  const unsigned long value = PyLong_AsUnsignedLong(major.value().get());
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return python::fetch_error();
  // A major above UINT8_MAX becomes an OverflowError rather than being used to choose a module.
  if (value > UINT8_MAX) {
    return PendingError::lazy(PyExc_OverflowError,
                              "out of range integral type conversion attempted");
  }
  return std::string(value >= 2 ? "numpy._core" : "numpy.core");
}

Fallible<NumpyApi> locate_numpy_api() {
  Fallible<std::string> core = locate_core_module();
  MORVANEL_RETURN_IF_ERROR(core);
  const std::string multiarray_name = core.value() + ".multiarray";
  Fallible<OwnedRef> multiarray =
      checked_call([&] { return PyImport_ImportModule(multiarray_name.c_str()); });
  MORVANEL_RETURN_IF_ERROR(multiarray);
  Fallible<OwnedRef> capsule =
      checked_call([&] { return PyObject_GetAttrString(multiarray.value().get(), "_ARRAY_API"); });
  MORVANEL_RETURN_IF_ERROR(capsule);
  // Any other object under that name becomes a cast error naming PyCapsule, so it is never passed
  // to PyCapsule_GetPointer.
  if (!PyCapsule_CheckExact(capsule.value().get())) {
    return PendingError::cast(capsule.value().get(), reinterpret_cast<PyObject*>(&PyCapsule_Type));
  }
  // A null name matches only a capsule created without a name; on a mismatch or other failure the
  // call returns null with an error set, which fetch_error passes on.
  void* table = PyCapsule_GetPointer(capsule.value().get(), nullptr);
  if (table == nullptr) return python::fetch_error();
  // The capsule lives in NumPy's module, which is never unloaded, so the
  // table outlives our reference to it.
  return NumpyApi{static_cast<void* const*>(table), std::move(core).take()};
}

const NumpyApi& numpy_api() {
  return numpy_api_cell.get_or_fail(locate_numpy_api, "Failed to access NumPy array API capsule");
}

}  // namespace

void* const* load_numpy_api() {
  return numpy_api().table;
}

const std::string& numpy_core_module() {
  return numpy_api().core_module;
}

PyTypeObject* array_type() {
  // Slot 2 holds the type object itself, not a function, so it is cast directly rather than
  // through api_function.
  return static_cast<PyTypeObject*>(load_numpy_api()[abi::kSlotArrayType]);
}

bool is_ndarray(PyObject* object) {
  PyTypeObject* ndarray = array_type();
  PyTypeObject* type = Py_TYPE(object);
  // The pointer comparison spares the subtype walk for plain ndarrays.
  return type == ndarray || PyType_IsSubtype(type, ndarray) != 0;
}

}  // namespace morvanel::numpy
