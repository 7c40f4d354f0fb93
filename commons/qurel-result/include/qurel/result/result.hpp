// QResult<T>: a value or a QError. QTRY(expr) unwraps a result or returns its error from
// the enclosing function (g++ 12's std::expected has no and_then/transform/or_else).
#pragma once

#include <qurel/result/error.hpp>

#include <expected>
#include <utility>

namespace qurel {

template <class T>
using QResult = std::expected<T, QError>;

}  // namespace qurel

// Evaluates `expr` (a std::expected); on error returns std::unexpected(error) from the
// enclosing (non-coroutine) function, otherwise yields the value. The error types must match
// or convert implicitly. A GNU statement expression: supported by g++ and clang.
#define QTRY(...)                                                                \
  __extension__({                                                                \
    auto&& qtry_result_ = (__VA_ARGS__);                                         \
    if (!qtry_result_.has_value()) {                                             \
      return ::std::unexpected(::std::forward<decltype(qtry_result_)>(qtry_result_).error()); \
    }                                                                            \
    ::std::forward<decltype(qtry_result_)>(qtry_result_).value();                \
  })
