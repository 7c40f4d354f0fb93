// TransportClosed: the error of a push into a transmission pipeline whose consumer is gone
// (the link's writer ended). The pipeline never closes a transport itself: its caller decides.
// Displays "transport closed". Thread safety: a plain value type.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace qurel::transport {

struct TransportClosed {
  friend bool operator==(TransportClosed, TransportClosed) = default;
};

}  // namespace qurel::transport

template <>
struct fmt::formatter<qurel::transport::TransportClosed> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::transport::TransportClosed, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("transport closed", ctx);
  }
};
