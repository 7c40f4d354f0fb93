// Ref: an owning reference to a Python object (one reference count held, released on
// destruction). Null is a valid, empty value. Only used with the interpreter lock held.
#pragma once

#include <velko/python_capi/python.hpp>

#include <utility>

namespace velko::python_capi {

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (what most API calls return); null stays empty.
  static Ref steal(PyObject* object) { return Ref(object); }
  // Takes a reference of its own to a borrowed one.
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  static Ref none() { return borrow(Py_None); }

  Ref(const Ref& other) : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller (a function's return value to the interpreter).
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace velko::python_capi
