#include "python/module_attribute.h"

#include "python/call.h"
#include "python/interned_names.h"
#include "python/owned_ref.h"
#include "runtime/fatal_error.h"

namespace morvanel::python {
namespace {

/// The module's __all__ (a new reference), made an empty list if missing.
Fallible<OwnedRef> module_all_list(PyObject* module) {
  PyObject* all_name = interned(InternedName::all);
  OwnedRef all = OwnedRef::steal(into_python([&] { return PyObject_GetAttr(module, all_name); }));
  if (all) return all;
  OwnedRef lookup_error = fetch_error().into_exception();
  if (!PyErr_GivenExceptionMatches(lookup_error.get(), PyExc_AttributeError)) {
    return PendingError::fetched(std::move(lookup_error));
  }
  OwnedRef list = OwnedRef::steal(PyList_New(0));
  if (!list) fatal_error("PyObject pointer is null");
  if (into_python([&] { return PyObject_SetAttr(module, all_name, list.get()); }) != 0) {
    return fetch_error();
  }
  return list;
}

}  // namespace

Fallible<Done> add_module_attribute(PyObject* module, PyObject* name, PyObject* value) {
  Fallible<OwnedRef> found = module_all_list(module);
  MORVANEL_RETURN_IF_ERROR(found);
  OwnedRef all = std::move(found).take();
  if ((PyType_GetFlags(Py_TYPE(all.get())) & Py_TPFLAGS_LIST_SUBCLASS) == 0) {
    return cast_error(all.get(), &PyList_Type);
  }
  if (PyList_Append(all.get(), name) != 0) {
    // The list was just found or made; an append that fails leaves the
    // module half set up, which no caller could recover from.
    fatal_error("could not append __name__ to __all__: " + describe_error(fetch_error()));
  }
  all.reset();
  if (into_python([&] { return PyObject_SetAttr(module, name, value); }) != 0) {
    return fetch_error();
  }
  return Done{};
}

}  // namespace morvanel::python
