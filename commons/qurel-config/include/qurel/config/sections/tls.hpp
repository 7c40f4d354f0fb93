// The TLS link options at transport/link/tls: trust anchors, the certificate and key of a
// listening and of a connecting side (as PEM file paths or inline base64 secrets), mutual
// TLS, server-name verification, closing on certificate expiry, and socket buffer sizes.
// The five inline keys are secrets: printed redacted and left out of every write of the
// whole record, while a lookup of the key itself gives its text (local callers need it).
// Thread safety: plain values.
#pragma once

#include <qurel/config/record_fwd.hpp>
#include <qurel/config/secret_string.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qurel::config {

struct TLSConf {
  std::optional<std::string> root_ca_certificate;
  std::optional<std::string> listen_private_key;
  std::optional<std::string> listen_certificate;
  // Unset: off.
  std::optional<bool> enable_mtls;
  std::optional<std::string> connect_private_key;
  std::optional<std::string> connect_certificate;
  // Unset: on.
  std::optional<bool> verify_name_on_connect;
  // Unset: off.
  std::optional<bool> close_link_on_expiration;
  // Bytes; unset leaves the socket's size alone.
  std::optional<std::uint32_t> so_sndbuf;
  std::optional<std::uint32_t> so_rcvbuf;
  std::optional<SecretString> root_ca_certificate_base64;
  std::optional<SecretString> listen_private_key_base64;
  std::optional<SecretString> listen_certificate_base64;
  std::optional<SecretString> connect_private_key_base64;
  std::optional<SecretString> connect_certificate_base64;

  bool operator==(const TLSConf&) const = default;
  static const RecordDesc<TLSConf>& record_desc();
};

}  // namespace qurel::config
