/*
 * Makes the PanicException class once per process through a OnceCell and hands the same class
 * object to every later caller; the new reference the interpreter returns is held for the life of
 * the process, so callers only borrow it.
 */
#include "python/panic_exception.h"

#include "python/once_cell.h"
#include "runtime/fatal_error.h"

namespace morvanel::python {

PyObject* panic_exception_type() {
  static OnceCell<PyObject*> cell;
  // The initialiser ends the process itself when creation fails and never returns an error, so
  // get_or_fail's failure text is never used here.
  return cell.get_or_fail([]() -> Fallible<PyObject*> {
    PyObject* made = PyErr_NewExceptionWithDoc(
        "morvanel_runtime.PanicException",
        "A call of morvanel_core could not go on: an internal invariant broke,\n"
        "something the call needs could not be made (NumPy's C API, the worker\n"
        "pool, collections.abc.Sequence, one of the module's own objects),\n"
        "another extension module holds the input exclusively borrowed, or\n"
        "Python code that the call ran raised a PanicException.\n\n"
        "It derives from BaseException, so that handlers for Exception do not\n"
        "swallow it; the message is the text of the fatal error.",
        PyExc_BaseException, nullptr);
    // Without the class no fatal error could be raised at all.
    if (made == nullptr) abort_process("the PanicException class could not be created");
    return made;
  });
}

}  // namespace morvanel::python
