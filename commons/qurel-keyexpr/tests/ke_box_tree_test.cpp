#include <qurel/keyexpr/ke_box_tree.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qurel {
namespace ke_box_tree_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

keyexpr ke(std::string_view text) { return *keyexpr::try_from(text); }

struct QosConf {
  int priority = 0;
  bool express = false;
};

template <class W>
std::vector<std::string> texts(const std::vector<const KeyExprTreeNode<W>*>& nodes) {
  std::vector<std::string> out;
  for (const auto* node : nodes) out.emplace_back(node->_keyexpr().as_str());
  return out;
}

TEST(KeBoxTree, LaterRuleReplacesTheWholeWeight) {
  using Rule = std::pair<std::vector<OwnedKeyExpr>, QosConf>;
  const std::vector<Rule> rules = {
      {{*OwnedKeyExpr::try_from("a/b"), *OwnedKeyExpr::try_from("c/**")}, {.priority = 3, .express = true}},
      {{}, {.priority = 7}},
      {{*OwnedKeyExpr::try_from("a/b")}, {.priority = 5}},
  };
  const auto tree = KeBoxTree<QosConf>::from_rules(rules);
  const QosConf* ab = tree.weight_at(ke("a/b"));
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(ab->priority, 5);
  EXPECT_FALSE(ab->express);  // not merged with the earlier rule
  ASSERT_NE(tree.weight_at(ke("c/**")), nullptr);
  EXPECT_EQ(tree.weight_at(ke("c/**"))->priority, 3);
  EXPECT_EQ(tree.weight_at(ke("a")), nullptr);  // path node, no weight
  EXPECT_EQ(tree.weight_at(ke("x")), nullptr);
  EXPECT_TRUE(tree.is_wild());
}

TEST(KeBoxTree, InsertReturnsTheReplacedWeightAndTracksWildness) {
  KeBoxTree<int> tree;
  EXPECT_EQ(tree.insert(ke("a/b"), 1), std::nullopt);
  EXPECT_FALSE(tree.is_wild());
  EXPECT_EQ(tree.insert(ke("a/b"), 2), 1);
  tree.insert(ke("a$*"), 3);
  EXPECT_TRUE(tree.is_wild());
  EXPECT_EQ(*tree.weight_at(ke("a/b")), 2);
}

TEST(KeBoxTree, NodesIncludingVisitsParentsFirstAndUnweightedNodesToo) {
  KeBoxTree<int> tree;
  EXPECT_THAT(tree.nodes_including(ke("a/b/c")), IsEmpty());
  tree.insert(ke("a/**"), 1);
  tree.insert(ke("a/**/c"), 2);
  tree.insert(ke("a/b/**"), 3);
  tree.insert(ke("a/*/c"), 4);
  tree.insert(ke("x/**"), 5);
  const auto got = texts(tree.nodes_including(ke("a/b/c")));
  EXPECT_THAT(got, UnorderedElementsAre("a/**", "a/**/c", "a/b/**", "a/*/c"));
  EXPECT_LT(std::find(got.begin(), got.end(), "a/**"), std::find(got.begin(), got.end(), "a/**/c"));
  // An unweighted node that includes the key is yielded: callers filter.
  KeBoxTree<int> deep;
  deep.insert(ke("**/z"), 1);
  EXPECT_THAT(texts(deep.nodes_including(ke("a/**"))), ElementsAre("**"));
}

TEST(KeBoxTree, IntersectionWalkYieldsOnlyWeightedIntersectingNodes) {
  KeBoxTree<int> tree;
  tree.insert(ke("a/b/c"), 1);
  tree.insert(ke("a/*/d"), 2);
  tree.insert(ke("a/**"), 3);
  tree.insert(ke("b$*/x"), 4);
  tree.insert(ke("**/d"), 5);
  EXPECT_THAT(texts(tree.intersecting_nodes(ke("a/*/d"))), UnorderedElementsAre("a/*/d", "a/**", "**/d"));
  EXPECT_THAT(texts(tree.intersecting_nodes(ke("bc/**"))), UnorderedElementsAre("b$*/x", "**/d"));
  EXPECT_THAT(texts(tree.intersecting_nodes(ke("a"))), UnorderedElementsAre("a/**"));
  // The visitor may stop the walk.
  int seen = 0;
  tree.visit_intersecting(ke("**"), [&](const KeyExprTreeNode<int>&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

// The pruned walks must find exactly what testing every stored expression finds, for short
// queries (tracked positions) and for very long ones (the unpruned fallback).
TEST(KeBoxTree, WalksAgreeWithTestingEveryStoredExpression) {
  std::mt19937 rng(99);
  const std::vector<std::string> shapes = {"a", "b", "*", "**", "a$*", "$*b"};
  std::uniform_int_distribution<std::size_t> pick(0, shapes.size() - 1);
  std::uniform_int_distribution<std::size_t> len(1, 6);
  auto random_expr = [&](std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += (i ? "/" : "") + shapes[pick(rng)];
    return canonicalize(t);
  };
  KeBoxTree<int> tree;
  std::set<std::string> stored;
  for (int i = 0; i < 200; ++i) {
    const std::string e = random_expr(len(rng));
    stored.insert(e);
    tree.insert(ke(e), i);
  }
  std::vector<std::string> queries;
  for (int i = 0; i < 200; ++i) queries.push_back(random_expr(len(rng)));
  std::string long_query = "a";
  for (int i = 0; i < 70; ++i) long_query += "/a";
  queries.push_back(long_query + "/**");
  queries.push_back("a/**/" + long_query);
  for (const std::string& q : queries) {
    SCOPED_TRACE(q);
    std::set<std::string> want_inter;
    std::set<std::string> want_incl;
    for (const std::string& s : stored) {
      if (ke(s).intersects(ke(q))) want_inter.insert(s);
      if (ke(s).includes(ke(q))) want_incl.insert(s);
    }
    const auto inter = texts(tree.intersecting_nodes(ke(q)));
    EXPECT_EQ(std::set<std::string>(inter.begin(), inter.end()), want_inter);
    EXPECT_EQ(inter.size(), want_inter.size());  // no node twice
    std::multiset<std::string> incl;
    for (const auto* node : tree.nodes_including(ke(q))) {
      if (node->weight()) incl.insert(std::string(node->_keyexpr().as_str()));
    }
    EXPECT_EQ(incl, std::multiset<std::string>(want_incl.begin(), want_incl.end()));
  }
}

}  // namespace
}  // namespace ke_box_tree_test
}  // namespace qurel
