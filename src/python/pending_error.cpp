/*
 * Builds and raises the Python exceptions that a PendingError describes, and takes pending
 * exceptions back out of the interpreter. The factory functions record only a kind and the parts
 * that kind needs; raise_pending_error turns those parts into an exception when it is raised, so
 * nothing is built for an error that is dropped. fetch_error goes the other way, except that a
 * PanicException coming back is turned into a resumed FatalError instead of a PendingError.
 */
#include "python/pending_error.h"

#include <cstdio>

#include "python/call.h"
#include "python/object_text.h"
#include "python/panic_exception.h"
#include "runtime/fatal_error.h"

namespace morvanel::python {
namespace {

OwnedRef make_str(const std::string& text) {
  return OwnedRef::steal(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Checking the flag here means a non-type or a class outside BaseException becomes a TypeError
// instead of reaching PyErr_SetObject.
bool derives_from_base_exception(PyObject* type) {
  if (!PyType_Check(type)) return false;
  return (PyType_GetFlags(reinterpret_cast<PyTypeObject*>(type)) & Py_TPFLAGS_BASE_EXC_SUBCLASS) !=
         0;
}

void set_error(PyObject* type, PyObject* value) {
  if (derives_from_base_exception(type)) {
    PyErr_SetObject(type, value);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
}

// For example, an int object checked against float gives "'int' object is not an instance of
// 'float'".
std::string cast_message(PyObject* object, PyObject* target) {
  // Appended piece by piece: GCC 12 misreads `"'" + std::string&&` as an
  // overlapping copy (-Wrestrict).
  std::string message;
  if (object == Py_None) {
    message.append("'None' is not an instance of '");
  } else {
    message.push_back('\'');
    message.append(type_qualname(reinterpret_cast<PyObject*>(Py_TYPE(object))));
    message.append("' object is not an instance of '");
  }
  message.append(type_qualname(target));
  message.push_back('\'');
  return message;
}

}  // namespace

PendingError PendingError::lazy(PyObject* type, std::string message) {
  PendingError error(Kind::lazy);
  error.type_ = type;
  error.message_ = std::move(message);
  return error;
}

PendingError PendingError::panic(std::string message) {
  PendingError error(Kind::panic);
  error.message_ = std::move(message);
  return error;
}

PendingError PendingError::cast(PyObject* object, PyObject* target_type) {
  PendingError error(Kind::cast);
  error.object_ = OwnedRef::borrow(object);
  error.target_ = OwnedRef::borrow(target_type);
  return error;
}

PendingError PendingError::fetched(OwnedRef exception) {
  PendingError error(Kind::fetched);
  error.object_ = std::move(exception);
  return error;
}

// A fetched error already is the exception object; any other kind is raised and taken straight
// back, so the object is built exactly as raising builds it.
OwnedRef PendingError::into_exception() && {
  if (kind_ == Kind::fetched) return std::move(object_);
  raise_pending_error(std::move(*this));
  return OwnedRef::steal(PyErr_GetRaisedException());
}

void raise_pending_error(PendingError error) {
  switch (error.kind_) {
    // If the message string cannot be made, the error from that failure is left set in its place.
    case PendingError::Kind::lazy: {
      OwnedRef value = make_str(error.message_);
      if (value) set_error(error.type_, value.get());
      return;
    }
    case PendingError::Kind::panic: {
      OwnedRef message = make_str(error.message_);
      if (!message) return;
      // A one-element tuple makes the class get the message as its single argument.
      OwnedRef args = OwnedRef::steal(PyTuple_Pack(1, message.get()));
      if (args) set_error(panic_exception_type(), args.get());
      return;
    }
    case PendingError::Kind::cast: {
      OwnedRef value = make_str(cast_message(error.object_.get(), error.target_.get()));
      if (value) set_error(PyExc_TypeError, value.get());
      return;
    }
    case PendingError::Kind::fetched:
      PyErr_SetRaisedException(error.object_.release());
      return;
  }
}

std::string describe_error(PendingError error) {
  OwnedRef exception = std::move(error).into_exception();
  // This happens only when raising left no error indicator set.
  if (!exception) return "<no exception>";
  return describe_exception(exception.get());
}

PendingError fetch_error() {
  OwnedRef exception = OwnedRef::steal(PyErr_GetRaisedException());
  // PyErr_GetRaisedException has already cleared the indicator, so the class can be made here with
  // no exception pending.
  PyObject* panic_type = panic_exception_type();
  if (!exception) {
    return PendingError::lazy(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  // This is an exact type comparison: a subclass of PanicException is passed on as an ordinary
  // fetched exception.
  if (reinterpret_cast<PyObject*>(Py_TYPE(exception.get())) != panic_type) {
    return PendingError::fetched(std::move(exception));
  }
  // Python code raised the PanicException of an earlier fatal error (from a
  // hook the conversions called): carry the fatal error on, not a Python error.
  std::string message = "Unwrapped panic from Python code";
  // The exception's str() becomes the fatal error's message; if str() or the UTF-8 conversion
  // fails, the default text above is kept.
  if (OwnedRef text = OwnedRef::steal(into_python([&] { return PyObject_Str(exception.get()); }))) {
    std::string rendered;
    if (utf8_lossy(text.get(), rendered)) message = std::move(rendered);
  }
  // This clears whatever error a failed str() may have left before the exception is set again.
  PyErr_Clear();
  std::fprintf(stderr,
               "morvanel_core: a PanicException was fetched from Python code; resuming the fatal "
               "error it carries\nPython stack trace below:\n");
  std::fflush(stderr);
  // The exception is set back as the pending error so that PyErr_PrintEx prints it with its
  // traceback and clears it. The message was reported when the fatal error was first raised, so it
  // is resumed without a second report.
  PyErr_SetRaisedException(exception.release());
  into_python([] { PyErr_PrintEx(0); });
  resume_fatal_error(std::move(message));
}

}  // namespace morvanel::python
