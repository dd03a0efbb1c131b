/*
 * Turns Python strings, types and exceptions into std::string for messages. utf8_lossy is the
 * shared step. It uses the strict UTF-8 form when that exists; otherwise it walks the code points
 * through append_utf8, which writes U+FFFD for surrogates. display_object, type_qualname and
 * describe_exception each fall back to a fixed placeholder text when utf8_lossy or the Python call
 * before it fails.
 */
#include "python/object_text.h"

#include "python/call.h"
#include "python/owned_ref.h"

namespace morvanel::python {
namespace {

void append_utf8(std::string& out, Py_UCS4 c) {
  // Surrogates D800–DFFF have no UTF-8 encoding, so each one becomes the replacement character.
  if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 encodes as 0xC3 0xA9: 0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

bool utf8_lossy(PyObject* str, std::string& out) {
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size)) {
    out.assign(utf8, static_cast<std::size_t>(size));
    return true;
  }
  // Only lone surrogates make the strict form fail; walk the code points.
  PyErr_Clear();
  // The copy is freed with PyMem_Free below; if the copy fails, false is returned with the Python
  // error still pending.
  Py_UCS4* code_points = PyUnicode_AsUCS4Copy(str);
  if (code_points == nullptr) return false;
  const Py_ssize_t length = PyUnicode_GetLength(str);
  // Clearing matches the fast path's assign, so no earlier content of `out` survives.
  out.clear();
  for (Py_ssize_t i = 0; i < length; ++i)
    append_utf8(out, code_points[i]);
  PyMem_Free(code_points);
  return true;
}

std::string type_qualname(PyObject* type) {
  OwnedRef name = OwnedRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
  std::string text;
  if (!name || !utf8_lossy(name.get(), text)) {
    // The error from either failed step is cleared so that no exception stays pending behind the
    // placeholder.
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return text;
}

std::string display_object(PyObject* object) {
  OwnedRef str = OwnedRef::steal(into_python([&] { return PyObject_Str(object); }));
  std::string text;
  if (str && utf8_lossy(str.get(), text)) return text;
  write_unraisable(object);
  OwnedRef name = OwnedRef::steal(PyType_GetName(Py_TYPE(object)));
  std::string type_name;
  if (name && utf8_lossy(name.get(), type_name)) return "<unprintable " + type_name + " object>";
  // Clears the type-name error, since this function reports no failure to its caller.
  PyErr_Clear();
  return "<unprintable object>";
}

std::string describe_exception(PyObject* exception) {
  std::string text = type_qualname(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
  OwnedRef str = OwnedRef::steal(into_python([&] { return PyObject_Str(exception); }));
  std::string value;
  if (str && utf8_lossy(str.get(), value)) {
    // ValueError() gives just "ValueError", while ValueError("x") gives "ValueError: x".
    if (!value.empty()) text += ": " + value;
  } else {
    PyErr_Clear();
    text += ": <unprintable>";
  }
  return text;
}

}  // namespace morvanel::python
