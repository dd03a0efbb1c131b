/*
 * Creates four attribute-name strings, each interned once, and returns borrowed pointers to them.
 * The OnceCells keep these pointers for the rest of the process.
 */
#include "python/interned_names.h"

#include <string_view>

#include "python/once_cell.h"
#include "runtime/fatal_error.h"

namespace morvanel::python {
namespace {

template <std::size_t N>
PyObject* intern_once(OnceCell<PyObject*>& cell, const char (&text)[N]) {
  return cell.get_or_fail([&]() -> Fallible<PyObject*> {
    // N - 1 drops the literal's terminating NUL: "__all__" has N = 8, which gives length 7.
    PyObject* str = PyUnicode_FromStringAndSize(text, N - 1);
    // Failing to create the string is fatal, not returned as an error.
    if (str == nullptr) fatal_error("PyObject pointer is null");
    PyUnicode_InternInPlace(&str);
    return str;
  });
}

}  // namespace

PyObject* interned(InternedName which) {
  static OnceCell<PyObject*> name_cell, all_cell, module_cell, bool_cell;
  switch (which) {
    case InternedName::name:
      return intern_once(name_cell, "__name__");
    case InternedName::all:
      return intern_once(all_cell, "__all__");
    case InternedName::module:
      return intern_once(module_cell, "__module__");
    case InternedName::bool_method:
      return intern_once(bool_cell, "__bool__");
  }
  // This line is reached only for a value outside the enumerators.
  return nullptr;
}

}  // namespace morvanel::python
