// Attribute names interned once per process.
#pragma once

#include "python/capi.h"

namespace morvanel::python {

enum class InternedName { name, all, module, bool_method };

/// "__name__", "__all__", "__module__" or "__bool__" as an interned str,
/// made on first use and kept for the process; borrowed.
PyObject* interned(InternedName which);

}  // namespace morvanel::python
