#include <qurel/transport/internal/shm/auth_segment.hpp>
#include <qurel/transport/transport_shm_config.hpp>

#include <algorithm>

namespace qurel::transport {

std::optional<TransportShmConfig> TransportShmConfig::create(AuthSegment segment) {
  auto ids = segment.protocols();
  if (!ids) {
    return std::nullopt;
  }
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  return TransportShmConfig(std::move(*ids));
  // `segment` is released here: the partner's auth segment is not needed any more.
}

bool TransportShmConfig::supports_protocol(std::uint32_t protocol) const {
  return std::find(partner_protocols_.begin(), partner_protocols_.end(), protocol) != partner_protocols_.end();
}

}  // namespace qurel::transport
