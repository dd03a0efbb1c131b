// The conversions of block_reduce's arguments into native values. Each one
// only checks the Python type of its argument and that its value can be
// represented; what the values mean is checked by the dispatch.
#pragma once

#include <cstdint>
#include <string_view>

#include "interface/stride_list.h"
#include "python/capi.h"
#include "python/fallible.h"
#include "python/pending_error.h"

namespace morvanel::interface {

/// `a`, unchanged and borrowed, when it is a NumPy array or an instance of a
/// subclass. Locates NumPy's C API on first use.
python::Fallible<PyObject*> extract_array(PyObject* a);

/// Any sequence but a str, of integers (or objects with __index__) that fit
/// an unsigned 64-bit value, in iteration order. A sequence too long for the
/// heap is a MemoryError, and a long read stops for a signal's exception
/// (KeyboardInterrupt).
python::Fallible<StrideList> extract_stride(PyObject* stride);

/// The UTF-8 text of a str, owned by the str object itself (valid while the
/// call holds the argument); not examined here.
python::Fallible<std::string_view> extract_method(PyObject* method);

struct FillValue {
  bool present = false;
  double value = 0.0;
};

/// Absent for an empty slot or None; otherwise float(fill_value).
python::Fallible<FillValue> extract_fill_value(PyObject* fill_value);

/// True for an empty slot; a bool, or a NumPy bool scalar read through its
/// type's __bool__.
python::Fallible<bool> extract_skipna(PyObject* skipna);

/// Puts "argument '{name}': " in front of the message of an exception whose
/// type is exactly TypeError, keeping its __cause__; any other exception
/// passes unchanged.
python::PendingError wrap_argument_error(std::string_view name, python::PendingError error);

/// collections.abc.Sequence, looked up once per process on first need; a
/// failed lookup is a fatal error of the call, tried again by the next one.
PyTypeObject* sequence_abc_type();

}  // namespace morvanel::interface
