#include "interface/argument_conversion.h"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include "numpy/numpy_api.h"
#include "python/call.h"
#include "python/interned_names.h"
#include "python/object_text.h"
#include "python/once_cell.h"
#include "python/owned_ref.h"
#include "runtime/fatal_error.h"
#include "runtime/float_environment.h"

namespace morvanel::interface {
namespace {

using python::cast_error;
using python::Fallible;
using python::fetch_error;
using python::OwnedRef;
using python::PendingError;

// A valid stride has one entry per axis, at most four: reserving more from a
// length hint would only let a lying __len__ (2**62, or range(2**59)) ask for
// memory the call never needs.
constexpr Py_ssize_t kMostReservedStrideEntries = 4;

// Far beyond any valid stride list (four entries at most), so that only a read
// the validation refuses anyway pays for the checks, and still often enough
// that Ctrl-C stops it at once.
constexpr std::size_t kEntriesBetweenSignalChecks = std::size_t{1} << 16;

bool has_type_flag(PyObject* object, unsigned long flag) {
  return (PyType_GetFlags(Py_TYPE(object)) & flag) != 0;
}

/// Takes the pending error and drops it. A PanicException still ends the
/// call: fetch_error resumes it.
void discard_pending_error() {
  static_cast<void>(fetch_error());
}

/// Whether reading `object` (its length, its items, its value) stays in C:
/// true for what nearly every call passes, a tuple, list or range of ints
/// and a float.
bool reads_without_python_code(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  return type == &PyTuple_Type || type == &PyList_Type || type == &PyRange_Type ||
         PyFloat_Check(object);
}

/// Calls into the interpreter (see python::into_python) to read `object`, or
/// with null to run the signal handlers. Python code that this runs (an
/// argument's __len__, __iter__, __next__, __index__, __float__ or __bool__,
/// a handler) starts in the default floating-point environment, whatever an
/// earlier hook left, and so does NumPy's rounding of a scalar to a double.
/// Reading a built-in type skips the check, which costs more than the rest
/// of such a read.
template <class Call>
decltype(auto) run_hook(PyObject* object, Call&& call) noexcept {
  if (object == nullptr || !reads_without_python_code(object)) {
    restore_default_float_environment();
  }
  return python::into_python(std::forward<Call>(call));
}

/// Whether `object` is a str (or str subclass) whose UTF-8 text is exactly
/// `expected`; a text that cannot be encoded is no match, its error dropped.
bool str_text_equals(PyObject* object, std::string_view expected) {
  if (!has_type_flag(object, Py_TPFLAGS_UNICODE_SUBCLASS)) return false;
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &length);
  if (text == nullptr) {
    discard_pending_error();
    return false;
  }
  return std::string_view(text, static_cast<std::size_t>(length)) == expected;
}

Fallible<std::uint64_t> stride_entry(PyObject* item) {
  OwnedRef index;
  // int and bool convert directly; anything else must offer __index__.
  if (!has_type_flag(item, Py_TPFLAGS_LONG_SUBCLASS)) {
    index = OwnedRef::steal(run_hook(item, [&] { return PyNumber_Index(item); }));
    if (!index) return fetch_error();
    item = index.get();
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(item);
  // All bits set is also the valid value 2**64-1; only a pending error says
  // the conversion failed.
  if (value == ULLONG_MAX && PyErr_Occurred() != nullptr) return fetch_error();
  return static_cast<std::uint64_t>(value);
}

/// NumPy's bool scalar type, recognised without NumPy's C API: module
/// "numpy" and name "bool_" (NumPy 1) or "bool" (NumPy 2).
bool is_numpy_bool_type(PyTypeObject* type) {
  PyObject* module_name = python::interned(python::InternedName::module);
  OwnedRef module = OwnedRef::steal(run_hook(reinterpret_cast<PyObject*>(type), [&] {
    return PyObject_GetAttr(reinterpret_cast<PyObject*>(type), module_name);
  }));
  if (!module) {
    discard_pending_error();
    return false;
  }
  if (!str_text_equals(module.get(), "numpy")) return false;
  OwnedRef name = OwnedRef::steal(PyType_GetName(type));
  if (!name) {
    discard_pending_error();
    return false;
  }
  return str_text_equals(name.get(), "bool_") || str_text_equals(name.get(), "bool");
}

/// The truth of a NumPy bool scalar, through its type's __bool__ bound to it.
Fallible<bool> numpy_bool_value(PyObject* scalar, PyTypeObject* type) {
  PyObject* type_object = reinterpret_cast<PyObject*>(type);
  PyObject* bool_name = python::interned(python::InternedName::bool_method);
  OwnedRef descriptor =
      OwnedRef::steal(run_hook(scalar, [&] { return PyObject_GetAttr(type_object, bool_name); }));
  if (!descriptor) {
    discard_pending_error();
    return PendingError::lazy(PyExc_TypeError, "object of type '" +
                                                   python::display_object(type_object) +
                                                   "' does not define a '__bool__' conversion");
  }
  OwnedRef callable;
  if (void* slot = PyType_GetSlot(Py_TYPE(descriptor.get()), Py_tp_descr_get)) {
    const auto descr_get = reinterpret_cast<descrgetfunc>(slot);
    callable = OwnedRef::steal(
        run_hook(scalar, [&] { return descr_get(descriptor.get(), scalar, type_object); }));
    if (!callable) return fetch_error();
  } else {
    callable = std::move(descriptor);
  }
  OwnedRef result =
      OwnedRef::steal(run_hook(scalar, [&] { return PyObject_CallNoArgs(callable.get()); }));
  if (!result) return fetch_error();
  if (Py_TYPE(result.get()) != &PyBool_Type) return cast_error(result.get(), &PyBool_Type);
  return result.get() == Py_True;
}

}  // namespace

PyTypeObject* sequence_abc_type() {
  static python::OnceCell<PyObject*> cell;
  PyObject* type = cell.get_or_fail(
      []() -> Fallible<PyObject*> {
        OwnedRef module_name = OwnedRef::steal(PyUnicode_FromStringAndSize("collections.abc", 15));
        if (!module_name) return fetch_error();
        OwnedRef module = OwnedRef::steal(
            python::into_python([&] { return PyImport_Import(module_name.get()); }));
        if (!module) return fetch_error();
        OwnedRef sequence = OwnedRef::steal(
            python::into_python([&] { return PyObject_GetAttrString(module.get(), "Sequence"); }));
        if (!sequence) return fetch_error();
        if (!PyType_Check(sequence.get())) return cast_error(sequence.get(), &PyType_Type);
        return sequence.release();
      },
      "could not look up collections.abc.Sequence");
  return reinterpret_cast<PyTypeObject*>(type);
}

Fallible<PyObject*> extract_array(PyObject* a) {
  if (numpy::is_ndarray(a)) return a;
  return cast_error(a, numpy::array_type());
}

Fallible<StrideList> extract_stride(PyObject* stride) {
  // A str is a sequence of str, never of integers; refuse it by name rather
  // than with the TypeError of its first character.
  if (has_type_flag(stride, Py_TPFLAGS_UNICODE_SUBCLASS)) {
    return PendingError::lazy(PyExc_TypeError, "a str cannot be extracted into a list of integers");
  }
  if (PySequence_Check(stride) == 0) return cast_error(stride, sequence_abc_type());

  StrideList entries;
  const Py_ssize_t length_hint = run_hook(stride, [&] { return PyObject_Size(stride); });
  if (length_hint < 0) {
    // Only a sizing hint: a failing len() does not fail the conversion.
    discard_pending_error();
  } else {
    // A refused reservation is tried again by the first append.
    static_cast<void>(entries.reserve(
        static_cast<std::size_t>(std::min(length_hint, kMostReservedStrideEntries))));
  }

  OwnedRef iterator = OwnedRef::steal(run_hook(stride, [&] { return PyObject_GetIter(stride); }));
  if (!iterator) return fetch_error();
  for (;;) {
    OwnedRef item = OwnedRef::steal(run_hook(stride, [&] { return PyIter_Next(iterator.get()); }));
    if (!item) {
      if (PyErr_Occurred() != nullptr) return fetch_error();
      break;
    }
    Fallible<std::uint64_t> entry = stride_entry(item.get());
    MORVANEL_RETURN_IF_ERROR(entry);
    if (!entries.append(entry.value())) {
      return PendingError::lazy(PyExc_MemoryError, "cannot allocate room for more than " +
                                                       std::to_string(entries.size()) +
                                                       " stride entries");
    }
    // Signal handlers run only in the interpreter's eval loop, which a
    // sequence implemented in C (range(2**59), say) never enters.
    if (entries.size() % kEntriesBetweenSignalChecks == 0 &&
        run_hook(nullptr, [] { return PyErr_CheckSignals(); }) != 0) {
      return fetch_error();
    }
  }
  return entries;
}

Fallible<std::string_view> extract_method(PyObject* method) {
  if (!has_type_flag(method, Py_TPFLAGS_UNICODE_SUBCLASS)) {
    return cast_error(method, &PyUnicode_Type);
  }
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(method, &length);
  if (text == nullptr) return fetch_error();
  return std::string_view(text, static_cast<std::size_t>(length));
}

Fallible<FillValue> extract_fill_value(PyObject* fill_value) {
  if (fill_value == nullptr || fill_value == Py_None) return FillValue{};
  const double value = run_hook(fill_value, [&] { return PyFloat_AsDouble(fill_value); });
  if (value == -1.0 && PyErr_Occurred() != nullptr) return fetch_error();
  return FillValue{true, value};
}

Fallible<bool> extract_skipna(PyObject* skipna) {
  if (skipna == nullptr) return true;
  PyTypeObject* type = Py_TYPE(skipna);
  if (type == &PyBool_Type) return skipna == Py_True;
  if (!is_numpy_bool_type(type)) return cast_error(skipna, &PyBool_Type);
  return numpy_bool_value(skipna, type);
}

PendingError wrap_argument_error(std::string_view name, PendingError error) {
  OwnedRef first = std::move(error).into_exception();
  if (!first) return fetch_error();
  // Exactly TypeError: a subclass may carry meaning its handlers rely on.
  if (reinterpret_cast<PyObject*>(Py_TYPE(first.get())) != PyExc_TypeError) {
    return PendingError::fetched(std::move(first));
  }
  std::string message = "argument '";
  message.append(name);
  message.append("': ");
  message.append(python::display_object(first.get()));
  OwnedRef wrapped = PendingError::lazy(PyExc_TypeError, std::move(message)).into_exception();
  if (!wrapped) return fetch_error();
  // Steals the new reference that GetCause returns; null means no cause.
  PyException_SetCause(wrapped.get(), PyException_GetCause(first.get()));
  return PendingError::fetched(std::move(wrapped));
}

}  // namespace morvanel::interface
