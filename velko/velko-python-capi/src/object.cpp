#include <velko/python_capi/object.hpp>

#include <velko/python_capi/args.hpp>

#include <fmt/format.h>

namespace velko::python_capi {

PyObject* refuse_construction(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) noexcept {
  return boundary([&]() -> Ref {
    Ref name = checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
    raise(PyExc_TypeError, fmt::format("No constructor defined for {}", str_arg(name.get(), "__name__")));
  });
}

PyTypeObject* build_type(const char* name, int basic_size, destructor dealloc, const char* doc, PyMethodDef* methods,
                         PyGetSetDef* properties, std::vector<PyType_Slot> extra) {
  std::vector<PyType_Slot> slots = {
      {Py_tp_new, reinterpret_cast<void*>(&refuse_construction)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
  };
  if (doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  if (methods != nullptr) slots.push_back({Py_tp_methods, methods});
  if (properties != nullptr) slots.push_back({Py_tp_getset, properties});
  slots.insert(slots.end(), extra.begin(), extra.end());
  slots.push_back({0, nullptr});
  PyType_Spec spec{name, basic_size, 0, Py_TPFLAGS_DEFAULT, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) throw PythonError{};
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace velko::python_capi
