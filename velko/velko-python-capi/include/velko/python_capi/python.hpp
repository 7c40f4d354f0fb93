// The interpreter's headers, as every unit of the binding layer includes them: PY_SSIZE_T_CLEAN
// (sizes are Py_ssize_t) and the limited API of the public Py_LIMITED_API definition.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>
