// RandomRouterGraph: a router's network holding a random connected graph of n routers (a random
// spanning tree plus random edges up to an average degree of 4, weights 1 to 1000), fed as a
// neighbour would feed it, and the same weighted graph for Boost.Graph. Shared by the trees'
// oracle test and their benchmark.
#pragma once

#include <qurel/net/protocol/network.hpp>
#include <qurel/net/testing/fake_runtime_handle.hpp>
#include <qurel/net/testing/fake_transport_unicast.hpp>

#include <boost/graph/adjacency_list.hpp>

#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace qurel::net_protocol::testing {

// Router n's id.
inline ::qurel::protocol::QurelIdProto router_id(std::size_t n) {
  std::vector<std::uint8_t> le{static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>((n >> 8) + 1)};
  return *::qurel::protocol::QurelIdProto::try_from(le);
}

using BoostGraph = boost::adjacency_list<boost::vecS, boost::vecS, boost::undirectedS, boost::no_property,
                                         boost::property<boost::edge_weight_t, double>>;

struct RandomRouterGraph {
  RandomRouterGraph(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    auto below = [&](std::size_t k) { return std::uniform_int_distribution<std::size_t>(0, k - 1)(rng); };
    std::set<std::pair<std::size_t, std::size_t>> edges;
    for (std::size_t k = 1; k < n; ++k) edges.emplace(below(k), k);
    while (edges.size() < 2 * n) {
      const std::size_t a = below(n);
      const std::size_t b = below(n);
      if (a != b) edges.emplace(std::min(a, b), std::max(a, b));
    }
    std::vector<LinkState> states(n);
    for (std::size_t k = 0; k < n; ++k) {
      states[k].psid = k;
      states[k].sn = k == 0 ? 1000 : 5;  // above the own node's, so that its links are replaced
      states[k].qid = router_id(k);
      states[k].whatami = WhatAmI::Router;
      states[k].link_weights.emplace();
    }
    for (const auto& [a, b] : edges) {
      const auto w = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1, 1000)(rng));
      for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
        states[x].links.push_back(y);
        states[x].link_weights->push_back(w);
      }
    }
    net::testing::FakeRuntimeOptions ro;
    ro.qid = router_id(0);
    runtime = std::make_shared<net::testing::FakeRuntimeHandle>(std::move(ro));
    NetworkOptions options;
    options.name = "[Routers Network]";
    options.full_linkstate = true;
    network = std::make_unique<Network>(std::move(options), router_id(0), runtime, AutoConnect::disabled(router_id(0)));
    const std::size_t neighbour = states[0].links.front();
    net::testing::FakeTransportOptions to;
    to.qid = router_id(neighbour);
    to.whatami = WhatAmI::Router;
    transport = net::testing::FakeTransportUnicast::open(std::move(to));
    (void)network->add_link(transport->handle());
    network->link_states(std::move(states), router_id(neighbour));

    const auto& g = network->graph();
    boost_graph = BoostGraph(g.bound());
    for (auto i : g.indices()) {
      for (const auto& [j, w] : g.edges(i)) {
        if (i < j) boost::add_edge(i, j, w, boost_graph);
      }
    }
  }
  ~RandomRouterGraph() { transport->close_now(0); }
  RandomRouterGraph(const RandomRouterGraph&) = delete;
  RandomRouterGraph& operator=(const RandomRouterGraph&) = delete;

  std::shared_ptr<net::testing::FakeRuntimeHandle> runtime;
  std::unique_ptr<Network> network;
  std::shared_ptr<net::testing::FakeTransportUnicast> transport;
  BoostGraph boost_graph;
};

}  // namespace qurel::net_protocol::testing
