// The module's entry: its definition and the exec step that adds
// block_reduce and METHODS. Importing the module runs nothing else: NumPy,
// the worker pool and the borrow registry wait for the first call.
#include <cstddef>

#include "interface/block_reduce_entry.h"
#include "interface/method_table.h"
#include "python/boundary_guard.h"
#include "python/call.h"
#include "python/capi.h"
#include "python/fallible.h"
#include "python/interned_names.h"
#include "python/module_attribute.h"
#include "python/owned_ref.h"
#include "python/pending_error.h"
#include "runtime/fatal_error.h"

namespace {

using morvanel::python::cast_error;
using morvanel::python::Done;
using morvanel::python::Fallible;
using morvanel::python::fetch_error;
using morvanel::python::OwnedRef;

// The doc is only the signature block, so the function has a text
// signature and no __doc__. METH_STATIC makes the interpreter pass null for
// self and show __self__ as None.
PyMethodDef block_reduce_method = {
    "block_reduce",
    // The documented way to store a fast-call function in a method record;
    // the detour through void(*)() keeps -Wcast-function-type quiet.
    reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(&morvanel::interface::block_reduce_entry)),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "block_reduce(a, stride, method, fill_value=None, skipna=True)\n--\n\n",
};

/// A str that must exist for the module to be set up at all.
OwnedRef required_str(const char* text, std::size_t length) {
  OwnedRef str =
      OwnedRef::steal(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(length)));
  if (!str) {
    morvanel::python::write_unraisable(nullptr);
    morvanel::fatal_error("PyObject pointer is null");
  }
  return str;
}

Fallible<Done> add_block_reduce(PyObject* module) {
  OwnedRef module_name = OwnedRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return fetch_error();
  // The module's __name__ becomes the function's __module__, so it is the
  // dotted name when the module lives in a package.
  OwnedRef function =
      OwnedRef::steal(PyCMethod_New(&block_reduce_method, module, module_name.get(), nullptr));
  module_name.reset();
  if (!function) return fetch_error();
  OwnedRef name = OwnedRef::steal(PyObject_GetAttr(
      function.get(), morvanel::python::interned(morvanel::python::InternedName::name)));
  if (!name) return fetch_error();
  if ((PyType_GetFlags(Py_TYPE(name.get())) & Py_TPFLAGS_UNICODE_SUBCLASS) == 0) {
    return cast_error(name.get(), &PyUnicode_Type);
  }
  return morvanel::python::add_module_attribute(module, name.get(), function.get());
}

Fallible<Done> add_methods(PyObject* module) {
  const auto& table = morvanel::interface::METHOD_TABLE;
  OwnedRef methods = OwnedRef::steal(PyTuple_New(static_cast<Py_ssize_t>(table.size())));
  if (!methods) {
    morvanel::python::write_unraisable(nullptr);
    morvanel::fatal_error("PyObject pointer is null");
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    OwnedRef item = required_str(table[i].name.data(), table[i].name.size());
    // SetItem takes over the item, and cannot fail on a fresh tuple.
    PyTuple_SetItem(methods.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  // A fresh, not interned name, unlike "__name__" and "__all__".
  OwnedRef name = required_str("METHODS", 7);
  return morvanel::python::add_module_attribute(module, name.get(), methods.get());
}

int init_module(PyObject* module) {
  return morvanel::python::boundary_guard_status([&]() -> Fallible<Done> {
    if (module == nullptr) return fetch_error();
    if (!PyModule_Check(module)) return cast_error(module, &PyModule_Type);
    Fallible<Done> added = add_block_reduce(module);
    MORVANEL_RETURN_IF_ERROR(added);
    return add_methods(module);
  });
}

// The module keeps process-wide Python objects (the exception class, the
// interned names, NumPy's table), which must never be shared with a second
// interpreter.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&init_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "morvanel_core",
    // Not null, so the module's __doc__ is "" and not None.
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_morvanel_core() {
  return PyModuleDef_Init(&module_definition);
}
