// Core errors at the Python boundary: err() gives the exception a core error raises
// (RuntimeError with the error's display text, exactly as the core error displays itself:
// "timeout", "invalid argument: …", "qurel: … at path:line."), raise_err() sets it and throws
// PythonError, and ok() unwraps a result or raises its error. The text is formatted by err();
// the exception object is made only when it is raised. Used with the interpreter lock held.
#pragma once

#include <velko/python_capi/python.hpp>

#include <velko/core/error.hpp>

#include <string>
#include <utility>

namespace velko::python_core {

struct PyErrValue {
  PyObject* type;
  std::string text;
};

PyErrValue err(const core::Error& error);
[[noreturn]] void raise_err(const PyErrValue& value);

template <class T>
T ok(core::Result<T> result) {
  if (!result) raise_err(err(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace velko::python_core
