// default_hat_factory: the factory of the real routing strategies that a node's runtime hands
// to its GatewayBuilder: Client → client::Hat, Broker → broker::Hat, Router → router::Hat.
// Peer regions are not served yet: for HatKind::Peer it makes nothing, so building the gateway
// of a node with a peer region fails with the builder's error for a factory that makes no
// strategy.
// Thread safety: the factory may be called from any thread; it holds nothing.
#pragma once

#include <qurel/net/routing/gateway.hpp>

namespace qurel::net::routing::hat {

HatFactory default_hat_factory();

}  // namespace qurel::net::routing::hat
