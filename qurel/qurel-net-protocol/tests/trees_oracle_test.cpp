// The routing trees against Boost.Graph's Bellman-Ford on random connected graphs.
#include <boost/graph/bellman_ford_shortest_paths.hpp>
#include <gtest/gtest.h>

#include <limits>

#include "random_router_graph.hpp"

namespace {

using qurel::net_protocol::testing::BoostGraph;
using qurel::net_protocol::testing::RandomRouterGraph;

std::vector<double> boost_distances(const BoostGraph& g, std::size_t root) {
  std::vector<double> dist(boost::num_vertices(g), std::numeric_limits<double>::infinity());
  dist[root] = 0.0;
  boost::bellman_ford_shortest_paths(
      g, static_cast<int>(boost::num_vertices(g)),
      boost::weight_map(boost::get(boost::edge_weight, g)).distance_map(dist.data()).root_vertex(root));
  return dist;
}

TEST(TreesOracle, DistancesAndParentsAgreeWithBoostOnRandomGraphs) {
  for (std::size_t n : {5u, 20u, 60u}) {
    RandomRouterGraph graph(n, 4747);
    auto& net = *graph.network;
    ASSERT_EQ(net.graph().node_count(), n);
    net.compute_trees();
    const auto own = boost_distances(graph.boost_graph, 0);
    for (auto i : net.graph().indices()) EXPECT_NEAR(net.distances()[i], own[i], 1e-9) << n << " nodes, node " << i;
    // In every other tree, this node's parent lies on a shortest path from the root.
    for (auto root : net.graph().indices()) {
      if (root == 0) continue;
      const auto& tree = net.trees()[root];
      ASSERT_TRUE(tree.parent.has_value());
      const auto from_root = boost_distances(graph.boost_graph, root);
      EXPECT_NEAR(from_root[*tree.parent] + *net.graph().edge(*tree.parent, 0), from_root[0], 1e-9);
    }
  }
}

}  // namespace
