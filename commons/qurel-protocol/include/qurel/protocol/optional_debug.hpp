// optional_debug(opt): formats an optional value as "Some({value})" or "None", so log lines
// show whether a value was present. Borrows `opt`: use it inside the format call.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string_view>

namespace qurel::protocol {

template <class T>
struct OptionalDebug {
  const std::optional<T>& value;
};

template <class T>
OptionalDebug<T> optional_debug(const std::optional<T>& value) {
  return OptionalDebug<T>{value};
}

}  // namespace qurel::protocol

template <class T>
struct fmt::formatter<qurel::protocol::OptionalDebug<T>> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::protocol::OptionalDebug<T>& o, FormatContext& ctx) const {
    if (!o.value) {
      return fmt::formatter<std::string_view>::format("None", ctx);
    }
    return fmt::formatter<std::string_view>::format(fmt::format("Some({})", *o.value), ctx);
  }
};
