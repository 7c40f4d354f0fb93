// Arguments of the module's functions and methods: matching positional and keyword arguments
// to parameters (the interpreter's own parser, so that missing and unexpected arguments keep
// its texts), the extractors that convert one argument and name it in their errors, and the
// conversions of results to Python objects.
// Extractor errors (the target is str, bytes, bool, int, float or sequence):
//   TypeError     "argument '{name}': '{type}' object cannot be converted to '{target}'"
//   TypeError     "argument '{name}': Can't extract `str` to `Vec`" (a str for a list)
//   OverflowError "argument '{name}': out of range integral type conversion attempted"
// bytes means exactly bytes (no bytearray, no memoryview), bool exactly bool.
// Only used with the interpreter lock held; the extractors throw PythonError.
#pragma once

#include <velko/python_capi/python.hpp>
#include <velko/python_capi/ref.hpp>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velko::python_capi {

// The parameters' values in their order, null for each one not given (borrowed references,
// valid while the call's arguments are). The first `required` parameters must be given; every
// parameter may be given by position or by keyword. At most 12 parameters.
std::vector<PyObject*> parse_args(PyObject* args, PyObject* kwargs, const char* function,
                                  std::initializer_list<const char*> names, std::size_t required = 0);

// The object's type name ("int", "bytearray").
std::string type_name(PyObject* object);
[[noreturn]] void raise_conversion(std::string_view name, PyObject* object, std::string_view target);
[[noreturn]] void raise_out_of_range(std::string_view name);

// Absent (null) and None both give nothing.
inline bool is_absent(PyObject* object) { return object == nullptr || object == Py_None; }

std::string str_arg(PyObject* object, std::string_view name);
std::optional<std::string> optional_str_arg(PyObject* object, std::string_view name);
// The bytes' content, copied.
std::string bytes_arg(PyObject* object, std::string_view name);
bool bool_arg(PyObject* object, std::string_view name);
std::optional<bool> optional_bool_arg(PyObject* object, std::string_view name);
double float_arg(PyObject* object, std::string_view name);
// Any sequence of str except a str itself.
std::vector<std::string> str_list_arg(PyObject* object, std::string_view name);

std::int64_t int64_arg(PyObject* object, std::string_view name);
std::uint64_t uint64_arg(PyObject* object, std::string_view name);
template <class T>
T int_arg(PyObject* object, std::string_view name) {
  if constexpr (std::numeric_limits<T>::is_signed) {
    const std::int64_t value = int64_arg(object, name);
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) raise_out_of_range(name);
    return static_cast<T>(value);
  } else {
    const std::uint64_t value = uint64_arg(object, name);
    if (value > std::numeric_limits<T>::max()) raise_out_of_range(name);
    return static_cast<T>(value);
  }
}

// Results. Each throws PythonError when the interpreter cannot make the object.
Ref py_str(std::string_view text);
Ref py_bytes(std::span<const std::uint8_t> data);
Ref py_bool(bool value);
Ref py_int(std::int64_t value);
Ref py_uint(std::uint64_t value);
Ref py_str_list(const std::vector<std::string>& texts);
// The empty tuple (for calls without positional arguments).
PyObject* empty_tuple();
// A tuple of the given references (each must be non-null).
Ref py_tuple(std::initializer_list<PyObject*> items);

}  // namespace velko::python_capi
