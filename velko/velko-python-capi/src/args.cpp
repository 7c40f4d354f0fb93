#include <velko/python_capi/args.hpp>

#include <velko/python_capi/error.hpp>

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace velko::python_capi {

std::vector<PyObject*> parse_args(PyObject* args, PyObject* kwargs, const char* function,
                                  std::initializer_list<const char*> names, std::size_t required) {
  constexpr std::size_t kMax = 12;
  if (names.size() > kMax || required > names.size()) raise(PyExc_SystemError, "too many parameters");
  // The common call, positional arguments only and as many as allowed: nothing to match, and
  // nothing the interpreter's parser could refuse.
  if (args != nullptr && (kwargs == nullptr || PyDict_Size(kwargs) == 0)) {
    const Py_ssize_t given = PyTuple_Size(args);
    if (given >= static_cast<Py_ssize_t>(required) && given <= static_cast<Py_ssize_t>(names.size())) {
      std::vector<PyObject*> out(names.size(), nullptr);
      for (Py_ssize_t i = 0; i < given; ++i) out[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
      return out;
    }
  }
  std::array<char*, kMax + 1> keywords{};
  std::string format;
  std::size_t i = 0;
  for (const char* name : names) {
    if (i == required) format += '|';
    format += 'O';
    keywords[i++] = const_cast<char*>(name);  // the parser never writes through it
  }
  if (required == names.size()) format += '|';
  format += ':';
  format += function;
  std::array<PyObject*, kMax> out{};
  if (args == nullptr) args = empty_tuple();
  if (PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), keywords.data(), &out[0], &out[1], &out[2], &out[3],
                                  &out[4], &out[5], &out[6], &out[7], &out[8], &out[9], &out[10], &out[11]) == 0) {
    throw PythonError{};
  }
  return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(names.size())};
}

PyObject* empty_tuple() {
  static PyObject* const tuple = PyTuple_New(0);  // kept for the process's life
  return tuple;
}

std::string type_name(PyObject* object) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return "object";
  }
  Ref utf8 = Ref::steal(PyUnicode_AsUTF8String(name.get()));
  if (!utf8) {
    PyErr_Clear();
    return "object";
  }
  return PyBytes_AsString(utf8.get());
}

void raise_conversion(std::string_view name, PyObject* object, std::string_view target) {
  raise(PyExc_TypeError,
        fmt::format("argument '{}': '{}' object cannot be converted to '{}'", name, type_name(object), target));
}

void raise_out_of_range(std::string_view name) {
  raise(PyExc_OverflowError, fmt::format("argument '{}': out of range integral type conversion attempted", name));
}

namespace {

void require_given(PyObject* object, std::string_view name) {
  if (object == nullptr) raise(PyExc_TypeError, fmt::format("missing required argument '{}'", name));
}

}  // namespace

std::string str_arg(PyObject* object, std::string_view name) {
  require_given(object, name);
  if (!PyUnicode_Check(object)) raise_conversion(name, object, "str");
  // PyUnicode_AsUTF8AndSize is above the stable-ABI floor.
  Ref utf8 = checked(PyUnicode_AsUTF8String(object));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(utf8.get(), &data, &size) != 0) throw PythonError{};
  return {data, static_cast<std::size_t>(size)};
}

std::optional<std::string> optional_str_arg(PyObject* object, std::string_view name) {
  if (is_absent(object)) return std::nullopt;
  return str_arg(object, name);
}

std::string bytes_arg(PyObject* object, std::string_view name) {
  require_given(object, name);
  if (!PyBytes_CheckExact(object)) raise_conversion(name, object, "bytes");
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(object, &data, &size) != 0) throw PythonError{};
  return {data, static_cast<std::size_t>(size)};
}

bool bool_arg(PyObject* object, std::string_view name) {
  require_given(object, name);
  if (!PyBool_Check(object)) raise_conversion(name, object, "bool");
  return object == Py_True;
}

std::optional<bool> optional_bool_arg(PyObject* object, std::string_view name) {
  if (is_absent(object)) return std::nullopt;
  return bool_arg(object, name);
}

double float_arg(PyObject* object, std::string_view name) {
  require_given(object, name);
  if (!PyFloat_Check(object) && !PyLong_Check(object)) raise_conversion(name, object, "float");
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred() != nullptr) throw PythonError{};
  return value;
}

std::vector<std::string> str_list_arg(PyObject* object, std::string_view name) {
  require_given(object, name);
  if (PyUnicode_Check(object)) raise(PyExc_TypeError, fmt::format("argument '{}': Can't extract `str` to `Vec`", name));
  if (!PySequence_Check(object)) raise_conversion(name, object, "sequence");
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) throw PythonError{};
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item = checked(PySequence_GetItem(object, i));
    out.push_back(str_arg(item.get(), name));
  }
  return out;
}

std::int64_t int64_arg(PyObject* object, std::string_view name) {
  require_given(object, name);
  if (!PyLong_Check(object)) raise_conversion(name, object, "int");
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (overflow != 0) raise_out_of_range(name);
  if (value == -1 && PyErr_Occurred() != nullptr) throw PythonError{};
  return value;
}

std::uint64_t uint64_arg(PyObject* object, std::string_view name) {
  require_given(object, name);
  if (!PyLong_Check(object)) raise_conversion(name, object, "int");
  const unsigned long long value = PyLong_AsUnsignedLongLong(object);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError) != 0) {
      PyErr_Clear();
      raise_out_of_range(name);
    }
    throw PythonError{};
  }
  return value;
}

Ref py_str(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref py_bytes(std::span<const std::uint8_t> data) {
  return checked(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
}

Ref py_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
Ref py_int(std::int64_t value) { return checked(PyLong_FromLongLong(value)); }
Ref py_uint(std::uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }

Ref py_str_list(const std::vector<std::string>& texts) {
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // PyList_SetItem steals the item's reference.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py_str(texts[i]).release());
  }
  return list;
}

Ref py_tuple(std::initializer_list<PyObject*> items) {
  Ref tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* item : items) {
    Py_INCREF(item);
    PyTuple_SetItem(tuple.get(), i++, item);
  }
  return tuple;
}

}  // namespace velko::python_capi
