#include <qurel/net/routing/hat/broker.hpp>
#include <qurel/net/routing/hat/client.hpp>
#include <qurel/net/routing/hat/default_hat_factory.hpp>
#include <qurel/net/routing/hat/router.hpp>

namespace qurel::net::routing::hat {

HatFactory default_hat_factory() {
  return [](HatKind kind, const Region& region) -> std::unique_ptr<HatTrait> {
    switch (kind) {
      case HatKind::Client: return std::make_unique<client::Hat>(region);
      case HatKind::Broker: return std::make_unique<broker::Hat>(region);
      case HatKind::Router: return std::make_unique<router::Hat>(region);
      case HatKind::Peer: break;
    }
    return nullptr;
  };
}

}  // namespace qurel::net::routing::hat
