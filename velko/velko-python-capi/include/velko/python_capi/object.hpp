// Classes of the module: heap types built from specs, whose objects carry a C++ value and the
// access flag (BorrowFlag).
//  - Type<T>: the one type object of T, made by Type<T>::create (once per process, kept for
//    its life) and read by make_object<T> and value<T>. Every type refuses construction from
//    Python ("No constructor defined for {Class}"): a heap type without its own tp_new would
//    inherit object.__new__ and hand out an object whose C++ value was never built.
//  - make_object<T>(args...): a new object holding T(args...). Dealloc runs T's destructor,
//    then tp_free, then releases the type; a value whose release may block hands that to
//    another thread in its own destructor.
//  - entry<F>, entry_noargs<F>, getter<F>: entry points (the boundary around F).
// Only used with the interpreter lock held.
#pragma once

#include <velko/python_capi/args.hpp>
#include <velko/python_capi/borrow_flag.hpp>
#include <velko/python_capi/error.hpp>
#include <velko/python_capi/python.hpp>
#include <velko/python_capi/ref.hpp>

#include <new>
#include <utility>
#include <vector>

namespace velko::python_capi {

template <class T>
struct Box {
  PyObject head;
  // Built in place by make_object (never as a whole), ended by dealloc.
  union {
    BorrowFlag flag;
  };
  union {
    T value;
  };
};

// tp_new of every class: TypeError "No constructor defined for {Class}".
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

// The type from `name` ("velko._native.CoreSession"), `doc`, methods and properties (both
// arrays terminated by a zeroed entry and static), and further slots. Throws PythonError.
PyTypeObject* build_type(const char* name, int basic_size, destructor dealloc, const char* doc, PyMethodDef* methods,
                         PyGetSetDef* properties, std::vector<PyType_Slot> extra = {});

template <class T>
class Type {
 public:
  static PyTypeObject* get() { return type_; }
  // Creates the type once; later calls return it. `name` must be static.
  static PyTypeObject* create(const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* properties,
                              std::vector<PyType_Slot> extra = {}) {
    if (type_ == nullptr) {
      type_ = build_type(name, static_cast<int>(sizeof(Box<T>)), &dealloc, doc, methods, properties, std::move(extra));
    }
    return type_;
  }

 private:
  static void dealloc(PyObject* self) noexcept {
    auto* box = reinterpret_cast<Box<T>*>(self);
    box->value.~T();
    box->flag.~BorrowFlag();
    PyTypeObject* type = Py_TYPE(self);
    auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_object(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
  }
  static inline PyTypeObject* type_ = nullptr;
};

template <class T, class... A>
Ref make_object(A&&... args) {
  PyTypeObject* type = Type<T>::get();
  if (type == nullptr) raise(PyExc_SystemError, "class used before its registration");
  Ref object = checked(PyType_GenericAlloc(type, 0));
  auto* box = reinterpret_cast<Box<T>*>(object.get());
  try {
    new (&box->value) T(std::forward<A>(args)...);
  } catch (...) {
    // The value was never built: free the memory without running dealloc.
    auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_object(object.release());
    Py_DECREF(reinterpret_cast<PyObject*>(type));
    throw;
  }
  new (&box->flag) BorrowFlag();
  return object;
}

// The value and the flag of `self`, which must be an object of Type<T> (the interpreter passes
// methods only their own type's objects).
template <class T>
T& value(PyObject* self) {
  return reinterpret_cast<Box<T>*>(self)->value;
}
template <class T>
BorrowFlag& flag(PyObject* self) {
  return reinterpret_cast<Box<T>*>(self)->flag;
}

template <Ref (*F)(PyObject*, PyObject*, PyObject*)>
PyObject* entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&] { return F(self, args, kwargs); });
}
template <Ref (*F)(PyObject*)>
PyObject* entry_noargs(PyObject* self, PyObject* /*unused*/) noexcept {
  return boundary([&] { return F(self); });
}
template <Ref (*F)(PyObject*)>
PyObject* getter(PyObject* self, void* /*closure*/) noexcept {
  return boundary([&] { return F(self); });
}

// Method table rows. `doc` starts with the text signature ("name($self, a)\n--\n\n").
template <Ref (*F)(PyObject*, PyObject*, PyObject*)>
inline PyMethodDef method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<F>)), METH_VARARGS | METH_KEYWORDS,
          doc};
}
template <Ref (*F)(PyObject*)>
inline PyMethodDef method_noargs(const char* name, const char* doc) {
  return {name, &entry_noargs<F>, METH_NOARGS, doc};
}
template <Ref (*F)(PyObject*)>
inline PyGetSetDef property(const char* name, const char* doc = nullptr) {
  return {name, &getter<F>, nullptr, doc, nullptr};
}

// The context-manager rows of a class whose close is `Close`: close, __enter__ (the object
// itself, under a brief shared borrow) and __exit__ (closes; its three arguments are ignored).
template <class T>
Ref enter_self(PyObject* self) {
  BorrowFlag::Shared access(flag<T>(self));
  return Ref::borrow(self);
}
template <Ref (*Close)(PyObject*)>
Ref exit_closing(PyObject* self, PyObject* args, PyObject* kwargs) {
  parse_args(args, kwargs, "__exit__", {"_exc_type", "_exc", "_tb"}, 3);
  return Close(self);
}
#define VELKO_PYTHON_CONTEXT_METHODS(T, CLOSE)                                                                  \
  ::velko::python_capi::method_noargs<&CLOSE>("close", "close($self)\n--\n\n"),                               \
      ::velko::python_capi::method_noargs<&::velko::python_capi::enter_self<T>>("__enter__",                   \
                                                                               "__enter__($self)\n--\n\n"),  \
      ::velko::python_capi::method<&::velko::python_capi::exit_closing<&CLOSE>>(                               \
          "__exit__", "__exit__($self, _exc_type, _exc, _tb)\n--\n\n")

}  // namespace velko::python_capi
