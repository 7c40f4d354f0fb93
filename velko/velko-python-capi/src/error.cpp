#include <velko/python_capi/error.hpp>

#include <string>

namespace velko::python_capi {

void raise(PyObject* type, std::string_view text) {
  const std::string owned(text);
  PyErr_SetString(type, owned.c_str());
  throw PythonError{};
}

void throw_if_error() {
  if (PyErr_Occurred() != nullptr) throw PythonError{};
}

Ref checked(PyObject* object) {
  if (object == nullptr) throw PythonError{};
  return Ref::steal(object);
}

PyObject* translate_current_exception() noexcept {
  try {
    throw;
  } catch (const PythonError&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "binding error without a Python exception");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
  return nullptr;
}

}  // namespace velko::python_capi
