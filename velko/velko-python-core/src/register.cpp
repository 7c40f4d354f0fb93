#include <velko/python_core/register.hpp>

#include "objects.hpp"

#include <velko/python_capi/error.hpp>

#include <utility>

namespace velko::python_core {

namespace detail::register_core {

// Adds the type under its own name (PyModule_AddObject takes the reference only on success).
void add_type(PyObject* module, const char* name, PyTypeObject* type) {
  PyObject* object = reinterpret_cast<PyObject*>(type);
  Py_INCREF(object);
  if (PyModule_AddObject(module, name, object) != 0) {
    Py_DECREF(object);
    throw python_capi::PythonError{};
  }
}

}  // namespace detail::register_core

bool register_core(PyObject* module) {
  using detail::register_core::add_type;
  PyObject* done = python_capi::boundary([&] {
           add_type(module, "CoreSession", create_session_type());
           add_type(module, "CorePublisher", create_publisher_type());
           add_type(module, "CoreSubscriber", create_subscriber_type());
           add_type(module, "CoreCallbackSubscriber", create_callback_subscriber_type());
           add_type(module, "CoreLivelinessToken", create_liveliness_token_type());
           add_type(module, "CoreStateStore", create_state_store_type());
           add_type(module, "CoreTaskRunner", create_task_runner_type());
           add_type(module, "CoreSample", create_sample_type());
           if (PyModule_AddFunctions(module, open_core_functions()) != 0) throw python_capi::PythonError{};
           return python_capi::Ref::none();
         });
  Py_XDECREF(done);
  return done != nullptr;
}

}  // namespace velko::python_core
