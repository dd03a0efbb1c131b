// The Python C API as the module sees it: the limited API at the 3.12 level.
#pragma once

#ifndef Py_LIMITED_API
#error "the module builds against the limited C API; define Py_LIMITED_API"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
