// The names interceptor rules share: InterceptorFlow (the direction a rule applies to) and
// InterceptorLink (the link protocols a rule names), read and written by their lower-case
// configuration names and printed by their print names; a link also displays as
// "Transport(Tcp)". Used by access control and by the QoS-overwrite, downsampling and
// low-pass rules. Thread safety: plain values.
#pragma once

#include <qurel/config/enum_names.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace qurel::config {

enum class InterceptorFlow : std::uint8_t { Egress, Ingress };

enum class InterceptorLink : std::uint8_t { Tcp, Udp, Tls, Quic, Serial, Unixpipe, UnixsockStream, Vsock, Ws };

template <>
struct EnumNames<InterceptorFlow> {
  static constexpr std::array<EnumEntry<InterceptorFlow>, 2> entries{{
      {InterceptorFlow::Egress, "egress", "Egress"},
      {InterceptorFlow::Ingress, "ingress", "Ingress"},
  }};
};

template <>
struct EnumNames<InterceptorLink> {
  static constexpr std::array<EnumEntry<InterceptorLink>, 9> entries{{
      {InterceptorLink::Tcp, "tcp", "Tcp"},
      {InterceptorLink::Udp, "udp", "Udp"},
      {InterceptorLink::Tls, "tls", "Tls"},
      {InterceptorLink::Quic, "quic", "Quic"},
      {InterceptorLink::Serial, "serial", "Serial"},
      {InterceptorLink::Unixpipe, "unixpipe", "Unixpipe"},
      {InterceptorLink::UnixsockStream, "unixsock-stream", "UnixsockStream"},
      {InterceptorLink::Vsock, "vsock", "Vsock"},
      {InterceptorLink::Ws, "ws", "Ws"},
  }};
};

}  // namespace qurel::config

// "Egress", "Ingress".
template <>
struct fmt::formatter<qurel::config::InterceptorFlow> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::config::InterceptorFlow f, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(
        qurel::config::enum_print_name(f), ctx);
  }
};

// "Transport(Tcp)": how interceptor log lines name a link protocol.
template <>
struct fmt::formatter<qurel::config::InterceptorLink> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::config::InterceptorLink l, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(
        fmt::format("Transport({})", qurel::config::enum_print_name(l)), ctx);
  }
};
