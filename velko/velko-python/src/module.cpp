// The import entry point of velko._native and its session-free functions. Nothing runs at
// import beyond registration: no runtime, no thread, no network; the stack's logging, which
// would otherwise write to standard error, is turned off (a robot run turns it on).
#include <velko/python_capi/args.hpp>
#include <velko/python_capi/error.hpp>
#include <velko/python_capi/object.hpp>
#include <velko/python_capi/python.hpp>
#include <velko/python_capi/ref.hpp>
#include <velko/python_core/register.hpp>
#include <velko/python_core/test_hooks.hpp>

#include <velko/core/time_sync.hpp>
#include <velko/encoder_detect/encoder_detect.hpp>

#include <qurel/log/log.hpp>

#include <optional>
#include <stdexcept>

namespace velko::python {

namespace pc = python_capi;

namespace {

pc::Ref ros_native_supported(PyObject* /*module*/) {
  // This build embeds no ROS 2 bridge.
  return pc::py_bool(false);
}

// Detection keeps the interpreter lock: it reads the environment and may start GStreamer.
pc::Ref detect_encoder(PyObject* /*module*/) {
  return pc::py_str(encoder_detect::detect_encoder_for_backend(std::nullopt));
}

pc::Ref detect_encoder_for_backend(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  const auto values = pc::parse_args(args, kwargs, "detect_encoder_for_backend", {"hw_pipeline"}, 1);
  return pc::py_str(encoder_detect::detect_encoder_for_backend(pc::optional_bool_arg(values[0], "hw_pipeline")));
}

pc::Ref fabric_now_us(PyObject* /*module*/) { return pc::py_uint(core::time_sync::fabric_now_us()); }

pc::Ref fabric_synced(PyObject* /*module*/) { return pc::py_bool(core::time_sync::synced()); }

#ifdef VELKO_PYTHON_TEST_HOOKS
pc::Ref raise_cpp_exception(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  const auto values = pc::parse_args(args, kwargs, "_raise_cpp_exception", {"text"}, 1);
  throw std::logic_error(pc::str_arg(values[0], "text"));
}

pc::Ref hold_undeclare(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  const auto values = pc::parse_args(args, kwargs, "_hold_undeclare", {"held"}, 1);
  python_core::test_hooks::hold_undeclare(pc::bool_arg(values[0], "held"));
  return pc::Ref::none();
}

pc::Ref undeclare_waiting(PyObject* /*module*/) { return pc::py_bool(python_core::test_hooks::undeclare_waiting()); }
#endif

PyMethodDef functions[] = {
    pc::method_noargs<&ros_native_supported>(
        "ros_native_supported",
        "ros_native_supported()\n--\n\n"
        "True when the native build embeds the ROS 2 bridge, so that ROS video sources and the fan-out of ROS "
        "control are available without the ROS client library for Python."),
    pc::method_noargs<&detect_encoder>("detect_encoder", "detect_encoder()\n--\n\n"),
    pc::method<&detect_encoder_for_backend>("detect_encoder_for_backend",
                                            "detect_encoder_for_backend(hw_pipeline)\n--\n\n"),
    pc::method_noargs<&fabric_now_us>("fabric_now_us", "fabric_now_us()\n--\n\n"),
    pc::method_noargs<&fabric_synced>("fabric_synced", "fabric_synced()\n--\n\n"),
#ifdef VELKO_PYTHON_TEST_HOOKS
    pc::method<&raise_cpp_exception>("_raise_cpp_exception", "_raise_cpp_exception(text)\n--\n\n"),
    pc::method<&hold_undeclare>("_hold_undeclare", "_hold_undeclare(held)\n--\n\n"),
    pc::method_noargs<&undeclare_waiting>("_undeclare_waiting", "_undeclare_waiting()\n--\n\n"),
#endif
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_native", nullptr, -1, functions, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace velko::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native() {
  using namespace velko;
  qurel::log::set_filter("off");
  PyObject* module = PyModule_Create(&python::definition);
  if (module == nullptr) return nullptr;
  if (!python_core::register_core(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
