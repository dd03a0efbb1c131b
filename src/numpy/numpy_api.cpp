#include "numpy/numpy_api.h"

#include <cstdint>
#include <utility>

#include "numpy/numpy_abi.h"
#include "python/call.h"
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

struct NumpyApi {
  void* const* table;
  std::string core_module;
};

python::OnceCell<NumpyApi> numpy_api_cell;

/// The core module moved from "numpy.core" to "numpy._core" in NumPy 2; the
/// installed major version decides, as NumPy's own version class reads it.
Fallible<std::string> locate_core_module() {
  Fallible<OwnedRef> numpy = checked_call([&] { return PyImport_ImportModule("numpy"); });
  if (!numpy.ok()) return std::move(numpy).take_error();
  Fallible<OwnedRef> version =
      checked_call([&] { return PyObject_GetAttrString(numpy.value().get(), "__version__"); });
  if (!version.ok()) return std::move(version).take_error();
  Fallible<OwnedRef> lib = checked_call([&] { return PyImport_ImportModule("numpy.lib"); });
  if (!lib.ok()) return std::move(lib).take_error();
  Fallible<OwnedRef> version_class =
      checked_call([&] { return PyObject_GetAttrString(lib.value().get(), "NumpyVersion"); });
  if (!version_class.ok()) return std::move(version_class).take_error();
  PyObject* arguments[] = {version.value().get()};
  Fallible<OwnedRef> parsed = checked_call(
      [&] { return PyObject_Vectorcall(version_class.value().get(), arguments, 1, nullptr); });
  if (!parsed.ok()) return std::move(parsed).take_error();
  Fallible<OwnedRef> major =
      checked_call([&] { return PyObject_GetAttrString(parsed.value().get(), "major"); });
  if (!major.ok()) return std::move(major).take_error();

  const unsigned long value = PyLong_AsUnsignedLong(major.value().get());
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return python::fetch_error();
  if (value > UINT8_MAX) {
    return PendingError::lazy(PyExc_OverflowError,
                              "out of range integral type conversion attempted");
  }
  return std::string(value >= 2 ? "numpy._core" : "numpy.core");
}

Fallible<NumpyApi> locate_numpy_api() {
  Fallible<std::string> core = locate_core_module();
  if (!core.ok()) return std::move(core).take_error();
  const std::string multiarray_name = core.value() + ".multiarray";
  Fallible<OwnedRef> multiarray =
      checked_call([&] { return PyImport_ImportModule(multiarray_name.c_str()); });
  if (!multiarray.ok()) return std::move(multiarray).take_error();
  Fallible<OwnedRef> capsule =
      checked_call([&] { return PyObject_GetAttrString(multiarray.value().get(), "_ARRAY_API"); });
  if (!capsule.ok()) return std::move(capsule).take_error();
  if (!PyCapsule_CheckExact(capsule.value().get())) {
    return PendingError::cast(capsule.value().get(), reinterpret_cast<PyObject*>(&PyCapsule_Type));
  }
  void* table = PyCapsule_GetPointer(capsule.value().get(), nullptr);
  if (table == nullptr) return python::fetch_error();
  // The capsule lives in NumPy's module, which is never unloaded, so the
  // table outlives our reference to it.
  return NumpyApi{static_cast<void* const*>(table), std::move(core).take()};
}

const NumpyApi& numpy_api() {
  if (const NumpyApi* ready = numpy_api_cell.get()) return *ready;
  Fallible<const NumpyApi*> api = numpy_api_cell.get_or_try_init(locate_numpy_api);
  if (!api.ok()) {
    fatal_error("Failed to access NumPy array API capsule: " +
                python::describe_error(std::move(api).take_error()));
  }
  return *api.value();
}

}  // namespace

void* const* load_numpy_api() {
  return numpy_api().table;
}

const std::string& numpy_core_module() {
  return numpy_api().core_module;
}

PyTypeObject* array_type() {
  return static_cast<PyTypeObject*>(load_numpy_api()[abi::kSlotArrayType]);
}

bool is_ndarray(PyObject* object) {
  PyTypeObject* ndarray = array_type();
  PyTypeObject* type = Py_TYPE(object);
  return type == ndarray || PyType_IsSubtype(type, ndarray) != 0;
}

}  // namespace morvanel::numpy
