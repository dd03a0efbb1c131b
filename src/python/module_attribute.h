// Adding a public attribute to a module, with its name listed in __all__.
#pragma once

#include "python/capi.h"
#include "python/fallible.h"

namespace morvanel::python {

/// Sets `module.name = value` and appends `name` to the module's __all__,
/// creating the list when the module has none. The name is appended without
/// looking at what __all__ holds, and it stays there if setting the
/// attribute fails afterwards. All three arguments are borrowed.
Fallible<Done> add_module_attribute(PyObject* module, PyObject* name, PyObject* value);

}  // namespace morvanel::python
