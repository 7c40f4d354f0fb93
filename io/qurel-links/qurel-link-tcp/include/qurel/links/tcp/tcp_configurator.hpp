// TcpConfigurator: renders the TCP section of the link settings (transport/link/tcp: socket
// buffer sizes) as a link-config string, "so_rcvbuf=...;so_sndbuf=...", the keys TcpLinkConfig reads back.
// Thread safety: stateless.
#pragma once

#include <qurel/config/sections/tcp_unixpipe.hpp>
#include <qurel/links/configuration_inspector.hpp>

#include <cstdint>
#include <optional>

namespace qurel::links {

class TcpConfigurator final : public ConfigurationInspector<config::TcpConf> {
 public:
  // Never fails; "" when neither size is set.
  QResult<std::string> inspect_config(const config::TcpConf& section) const override;
};

}  // namespace qurel::links
