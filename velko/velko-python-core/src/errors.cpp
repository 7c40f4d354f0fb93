#include "errors.hpp"

#include <velko/python_capi/error.hpp>

namespace velko::python_core {

PyErrValue err(const core::Error& error) { return {PyExc_RuntimeError, error.to_string()}; }

void raise_err(const PyErrValue& value) { python_capi::raise(value.type, value.text); }

}  // namespace velko::python_core
