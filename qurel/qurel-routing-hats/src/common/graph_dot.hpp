// The admin space's picture of a strategy's discovery graph: its nodes and edges in the DOT
// language ("graph { ... }"), nodes labelled by their ids and edges by their weights.
#pragma once

#include <qurel/net/protocol/graph.hpp>
#include <qurel/net/protocol/network.hpp>

#include <string>

namespace qurel::net::routing::hat {

std::string graph_to_dot(const net_protocol::StableGraph<net_protocol::Node>& graph);

}  // namespace qurel::net::routing::hat
