// Errors across the Python boundary.
//  - PythonError: thrown by the binding layer's code when a Python exception is set (by the
//    interpreter or by raise()); the boundary leaves it set and returns null.
//  - raise(type, text): sets that exception and throws PythonError.
//  - boundary(body): runs an entry point's body; PythonError returns null with the exception
//    set, any other C++ exception becomes RuntimeError with its what() text, so that nothing
//    escapes into the interpreter. The body returns a Ref (null only with an exception set).
// Only used with the interpreter lock held.
#pragma once

#include <velko/python_capi/python.hpp>
#include <velko/python_capi/ref.hpp>

#include <exception>
#include <string>
#include <string_view>

namespace velko::python_capi {

struct PythonError {};

[[noreturn]] void raise(PyObject* type, std::string_view text);
// Throws PythonError when a Python exception is set (after an API call that reports failure
// only through PyErr_Occurred).
void throw_if_error();
// `object` itself, or PythonError when it is null (the API call failed with an exception set).
Ref checked(PyObject* object);

// Sets RuntimeError from the exception being handled; returns null.
PyObject* translate_current_exception() noexcept;

template <class F>
PyObject* boundary(F&& body) noexcept {
  try {
    Ref result = body();
    if (!result && !PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "binding returned no value without an exception");
    }
    return result.release();
  } catch (...) {
    return translate_current_exception();
  }
}

}  // namespace velko::python_capi
