// Routing trees: one computation of every tree (and the own distances) of a router's
// link-state graph, on random connected graphs of 50, 100 and 200 routers with an average
// degree of 4. The anchor is Boost.Graph's Bellman-Ford run once per source over the same
// weighted graph: the same relaxation work, without the trees' parents, children and
// directions, which are the project's extra. Time per computation of every tree.
#include <benchmark/benchmark.h>
#include <boost/graph/bellman_ford_shortest_paths.hpp>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "random_router_graph.hpp"
#include "support/ratio.hpp"

namespace {

namespace np = qurel::net_protocol;
using np::testing::BoostGraph;
using Fixture = np::testing::RandomRouterGraph;

Fixture& fixture(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Fixture>> made;
  auto& f = made[n];
  if (!f) f = std::make_unique<Fixture>(n, static_cast<unsigned>(n));
  return *f;
}

void ours(benchmark::State& state, std::size_t n) {
  np::Network& net = *fixture(n).network;
  for (auto _ : state) benchmark::DoNotOptimize(net.compute_trees());
  if (net.graph().node_count() != n) state.SkipWithError("the graph lost nodes");
}

void anchor(benchmark::State& state, std::size_t n) {
  const BoostGraph& g = fixture(n).boost_graph;
  const auto count = boost::num_vertices(g);
  std::vector<double> dist(count);
  std::vector<std::size_t> pred(count);
  for (auto _ : state) {
    for (std::size_t root = 0; root < count; ++root) {
      std::ranges::fill(dist, std::numeric_limits<double>::infinity());
      dist[root] = 0.0;
      for (std::size_t i = 0; i < count; ++i) pred[i] = i;
      benchmark::DoNotOptimize(boost::bellman_ford_shortest_paths(
          g, static_cast<int>(count),
          boost::weight_map(boost::get(boost::edge_weight, g)).distance_map(dist.data()).predecessor_map(pred.data())));
      benchmark::DoNotOptimize(dist.data());
    }
  }
}

const bool registered = [] {
  using namespace qurel::bench;
  for (std::size_t n : {50u, 100u, 200u}) {
    const std::string ours_name = "trees/qurel compute_trees/" + std::to_string(n);
    const std::string anchor_name = "trees/boost bellman_ford per source/" + std::to_string(n);
    add(ours_name, [n](benchmark::State& s) { ours(s, n); });
    add(anchor_name, [n](benchmark::State& s) { anchor(s, n); });
    compare("Routing trees / Boost Bellman-Ford, " + std::to_string(n) + " routers, degree 4", ours_name, anchor_name,
            Compare::Cost);
  }
  return true;
}();

}  // namespace
