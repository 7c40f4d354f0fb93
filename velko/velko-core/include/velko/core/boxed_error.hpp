// BoxedError: an error of any layer held behind one type, for callers that return failures
// of several components through one path (the robot runner). It keeps the display text and
// the cause of the error it was made from: a boxed core Error displays as the Error does.
// Thread safety: a plain value.
#pragma once

#include <velko/core/error.hpp>

#include <fmt/format.h>

#include <iosfwd>
#include <optional>
#include <string>
#include <utility>

namespace velko::core {

class BoxedError {
 public:
  BoxedError(const Error& error) : text_(error.to_string()), cause_(error.cause()) {}
  BoxedError(std::string text, std::optional<std::string> cause = std::nullopt)
      : text_(std::move(text)), cause_(std::move(cause)) {}

  const std::string& to_string() const { return text_; }
  const std::optional<std::string>& cause() const { return cause_; }

 private:
  std::string text_;
  std::optional<std::string> cause_;
};

std::ostream& operator<<(std::ostream& out, const BoxedError& error);

}  // namespace velko::core

template <>
struct fmt::formatter<velko::core::BoxedError> : fmt::formatter<fmt::string_view> {
  template <class FormatContext>
  auto format(const velko::core::BoxedError& error, FormatContext& ctx) const {
    return fmt::formatter<fmt::string_view>::format(error.to_string(), ctx);
  }
};
