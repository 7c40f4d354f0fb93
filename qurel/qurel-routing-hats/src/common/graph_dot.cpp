#include "common/graph_dot.hpp"

#include <fmt/format.h>

namespace qurel::net::routing::hat {

std::string graph_to_dot(const net_protocol::StableGraph<net_protocol::Node>& graph) {
  std::string out = "graph {\n";
  const std::vector<net_protocol::NodeIndex> indices = graph.indices();
  for (net_protocol::NodeIndex index : indices) {
    fmt::format_to(std::back_inserter(out), "    {} [ label = \"{}\" ]\n", index, graph[index].qid);
  }
  // Each edge once, from its lower end.
  for (net_protocol::NodeIndex index : indices) {
    for (const auto& [other, weight] : graph.edges(index)) {
      if (other > index) fmt::format_to(std::back_inserter(out), "    {} -- {} [ label = \"{}\" ]\n", index, other, weight);
    }
  }
  out += "}\n";
  return out;
}

}  // namespace qurel::net::routing::hat
