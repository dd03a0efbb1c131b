// Rendering Python objects as text for messages.
#pragma once

#include <string>

#include "python/capi.h"

namespace morvanel::python {

/// UTF-8 of a str, with U+FFFD for each code point UTF-8 cannot encode (a
/// lone surrogate). Returns false, with the Python error pending, on failure.
bool utf8_lossy(PyObject* str, std::string& out);

/// str() of an object for messages. When str() fails the error is reported
/// as unraisable and "<unprintable {type name} object>" stands in, or
/// "<unprintable object>" when the type's name cannot be read either.
std::string display_object(PyObject* object);

/// The qualified name of a type, or "<failed to extract type name>".
std::string type_qualname(PyObject* type);

/// An exception object as "{type qualname}: {str}" (just the type when str()
/// is empty), for the texts of fatal errors that report a Python failure.
std::string describe_exception(PyObject* exception);

}  // namespace morvanel::python
