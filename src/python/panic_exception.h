// PanicException: the Python face of a fatal error.
#pragma once

#include "python/capi.h"

namespace morvanel::python {

/// The PanicException class (a direct subclass of BaseException), made on
/// first use and kept for the process; borrowed. It is not a module
/// attribute. The process ends if it cannot be made.
PyObject* panic_exception_type();

}  // namespace morvanel::python
