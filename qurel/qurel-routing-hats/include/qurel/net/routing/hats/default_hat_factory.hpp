// default_hat_factory: the factory of the real routing strategies that a node's runtime hands
// to its GatewayBuilder: Client → client::Hat, Broker → broker::Hat, Peer → peer::Hat,
// Router → router::Hat.
// Thread safety: the factory may be called from any thread; it holds nothing.
#pragma once

#include <qurel/net/routing/gateway.hpp>

namespace qurel::net::routing::hat {

HatFactory default_hat_factory();

}  // namespace qurel::net::routing::hat
