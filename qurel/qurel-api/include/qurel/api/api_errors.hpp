// The session API's error kinds, carried in a QError and tested with is<Kind>().
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace qurel {

// Every operation that needs the routing face of a closed session fails with it:
// QError::of(SessionClosedError{}), whose message is "session closed".
struct SessionClosedError {};

}  // namespace qurel

template <>
struct fmt::formatter<qurel::SessionClosedError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::SessionClosedError, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("session closed", ctx);
  }
};
