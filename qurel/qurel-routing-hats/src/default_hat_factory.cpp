#include <qurel/net/routing/hats/default_hat_factory.hpp>
#include <qurel/net/routing/hats/internal/broker.hpp>
#include <qurel/net/routing/hats/internal/client.hpp>
#include <qurel/net/routing/hats/internal/peer.hpp>
#include <qurel/net/routing/hats/internal/router.hpp>

namespace qurel::net::routing::hat {

HatFactory default_hat_factory() {
  return [](HatKind kind, const Region& region) -> std::unique_ptr<HatTrait> {
    switch (kind) {
      case HatKind::Client: return std::make_unique<client::Hat>(region);
      case HatKind::Broker: return std::make_unique<broker::Hat>(region);
      case HatKind::Peer: return std::make_unique<peer::Hat>(region);
      case HatKind::Router: return std::make_unique<router::Hat>(region);
    }
    return nullptr;
  };
}

}  // namespace qurel::net::routing::hat
