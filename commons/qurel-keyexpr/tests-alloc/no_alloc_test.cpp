// Matching runs on every put and declaration: it must never touch the heap. This program
// replaces operator new to count allocations while the matching calls run.
#include <qurel/keyexpr/ke_box_tree.hpp>
#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/test_support/allocation_counter.hpp>

#include <gtest/gtest.h>

#include <string_view>

namespace qurel {
namespace {

keyexpr ke(std::string_view text) { return *keyexpr::try_from(text); }

TEST(KeyExprMatching, NeverAllocates) {
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"robot/*/camera/**", "robot/r1/camera/front"}, {"a/**/b/**/c", "**/b/x$*/**"}, {"a$*b", "$*ab$*"},
      {"@/x/router/**", "@/*/router/plugins/p1"},     {"a/b/c", "a/b/d"},           {"**", "a/**/b"},
      // Inclusions where chunks other than "**" cover a "**" of the included side.
      {"*/**", "**"}, {"a$*/*/**", "a/**/a"}, {"**/a/*/**", "**/a/**/b/**"}, {"*/**/a$*", "**/b/a$*"},
  };
  KeBoxTree<int> tree;
  tree.insert(ke("robot/**"), 1);
  tree.insert(ke("robot/r1/*"), 2);
  tree.insert(ke("robot/r$*/camera/front"), 3);
  tree.insert(ke("fleet/**/status"), 4);
  tree.insert(ke("*/*/**"), 5);

  const std::size_t before = qurel::test_support::allocation_count();
  std::size_t answers = 0;
  for (const auto& [a, b] : pairs) {
    answers += ke(a).intersects(ke(b)) ? 1 : 0;
    answers += ke(a).includes(ke(b)) ? 1 : 0;
    answers += keyexpr::try_from(b).has_value() ? 1 : 0;
  }
  std::size_t visited = 0;
  tree.visit_intersecting(ke("robot/r1/camera/front"), [&](const KeyExprTreeNode<int>&) { ++visited; });
  tree.visit_including(ke("robot/r1/camera/front"), [&](const KeyExprTreeNode<int>&) { ++visited; });
  std::size_t wild_visited = 0;
  tree.visit_including(ke("robot/**/front"), [&](const KeyExprTreeNode<int>&) { ++wild_visited; });
  EXPECT_EQ(qurel::test_support::allocation_count() - before, 0U);
  // Intersecting and including alike: robot/**, robot/r$*/camera/front and */*/**.
  EXPECT_EQ(visited, 6U);
  // robot/** and */*/** (every key of robot/**/front has two chunks or more).
  EXPECT_EQ(wild_visited, 2U);
  EXPECT_GT(answers, 0U);
}

}  // namespace
}  // namespace qurel
