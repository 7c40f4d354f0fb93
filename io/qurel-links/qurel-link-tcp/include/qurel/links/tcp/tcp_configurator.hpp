// TcpConfigurator: renders the TCP section of the link settings (socket buffer sizes) as a
// link-config string, "so_rcvbuf=...;so_sndbuf=...", the keys TcpLinkConfig reads back.
// Thread safety: stateless.
#pragma once

#include <qurel/links/configuration_inspector.hpp>

#include <cstdint>
#include <optional>

namespace qurel::links {

// The TCP section's values: each an optional socket buffer size in bytes.
struct TcpBufferSizes {
  std::optional<std::uint32_t> so_rcvbuf;
  std::optional<std::uint32_t> so_sndbuf;
};

class TcpConfigurator final : public ConfigurationInspector<TcpBufferSizes> {
 public:
  // Never fails; "" when neither size is set.
  QResult<std::string> inspect_config(const TcpBufferSizes& section) const override;
};

}  // namespace qurel::links
