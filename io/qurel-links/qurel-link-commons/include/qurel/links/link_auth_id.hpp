// LinkAuthId: the identity a link reports for its peer. TLS and QUIC links carry the
// common name of the peer certificate when there is one; the other kinds carry nothing.
// Its formatter gives the debug form: "Tls(Some(\"cn\"))", "Tls(None)", "Tcp", ...
// Thread safety: a plain value type.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qurel::links {

class LinkAuthId {
 public:
  enum class Kind : std::uint8_t { Tls, Quic, Tcp, Udp, Serial, Unixpipe, UnixsockStream, Vsock, Ws };

  static LinkAuthId tls(std::optional<std::string> common_name) { return {Kind::Tls, std::move(common_name)}; }
  static LinkAuthId quic(std::optional<std::string> common_name) { return {Kind::Quic, std::move(common_name)}; }
  static LinkAuthId tcp() { return {Kind::Tcp, std::nullopt}; }
  static LinkAuthId udp() { return {Kind::Udp, std::nullopt}; }
  static LinkAuthId serial() { return {Kind::Serial, std::nullopt}; }
  static LinkAuthId unixpipe() { return {Kind::Unixpipe, std::nullopt}; }
  static LinkAuthId unixsock_stream() { return {Kind::UnixsockStream, std::nullopt}; }
  static LinkAuthId vsock() { return {Kind::Vsock, std::nullopt}; }
  static LinkAuthId ws() { return {Kind::Ws, std::nullopt}; }

  Kind kind() const { return kind_; }
  // The certificate common name; always empty for kinds other than Tls and Quic.
  const std::optional<std::string>& common_name() const { return common_name_; }

  // "Tls", "Quic", "Tcp", ... (the variant's name).
  static std::string_view kind_name(Kind kind);
  std::string debug_string() const;

  friend bool operator==(const LinkAuthId&, const LinkAuthId&) = default;

 private:
  LinkAuthId(Kind kind, std::optional<std::string> common_name)
      : kind_(kind), common_name_(std::move(common_name)) {}

  Kind kind_;
  std::optional<std::string> common_name_;
};

}  // namespace qurel::links

template <>
struct fmt::formatter<qurel::links::LinkAuthId> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::links::LinkAuthId& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id.debug_string(), ctx);
  }
};
