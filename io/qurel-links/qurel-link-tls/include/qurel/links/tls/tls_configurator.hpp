// TlsConfigurator: renders the TLS section of the link settings (transport/link/tls) as the
// link-config string of "tls" endpoints: file paths become "*_file" keys, base64 texts keep
// their "*_base64" keys, and the three switches are always written.
// Thread safety: stateless.
#pragma once

#include <qurel/config/sections/tls.hpp>
#include <qurel/links/configuration_inspector.hpp>

namespace qurel::links {

// The rendering shared by the TLS and the QUIC link kinds: root CA, listen key, listen
// certificate, enable_mtls, connect key, connect certificate, verify_name_on_connect,
// close_link_on_expiration, then, with `socket_buffers`, so_rcvbuf and so_sndbuf. The copies
// of inline keys made on the way are wiped. Errors: "Only one between '{a}' and '{a}_base64'
// can be present!" for the first of the five pairs set both ways.
QResult<std::string> render_tls_link_config(const config::TLSConf& section, bool socket_buffers);

class TlsConfigurator final : public ConfigurationInspector<config::TLSConf> {
 public:
  // Order: root CA, listen key, listen certificate, enable_mtls, connect key, connect
  // certificate, verify_name_on_connect, close_link_on_expiration, so_rcvbuf, so_sndbuf.
  // Errors: "Only one between '{a}' and '{a}_base64' can be present!" for the first of the
  // five pairs set both ways.
  QResult<std::string> inspect_config(const config::TLSConf& section) const override;
};

}  // namespace qurel::links
