// The local-resources table: ids shared by a simple and an aggregated resource of one key,
// what each insertion and removal reports, the information fold of the aggregates, and the
// removal of an aggregate with the members that existed only for it.
#include <qurel/net/routing/local_resources.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/testing/resources.hpp>

#include "routing_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qurel::net::routing {
namespace {

using Qabl = message::QueryableInfoType;

// A report as text: "a/b#1" for a declaration with no information content, "a/b#1=c5" /
// "a/b#1=i3" for (complete, distance 5) / (incomplete, 3), "a/b#1-" for an undeclaration.
std::string info_text(const hat::SubscriberInfo&) { return ""; }
std::string info_text(const Qabl& q) { return (q.complete ? "=c" : "=i") + std::to_string(q.distance); }

template <class Result>
std::vector<std::string> texts(const std::vector<Result>& results) {
  std::vector<std::string> out;
  for (const Result& r : results) {
    std::string text = r.res->expr() + "#" + std::to_string(r.id);
    if constexpr (requires { r.update; }) {
      text += r.update ? info_text(*r.update) : "-";
    } else {
      text += info_text(r.info);
    }
    out.push_back(text);
  }
  return out;
}

class LocalResourcesTable : public ::testing::Test {
 protected:
  void SetUp() override { node_ = test::make_node(); }
  void TearDown() override { node_.reset(); }

  std::shared_ptr<Resource> res(std::string_view expr) { return testing::register_resource(*node_->tables(), expr); }
  // A fresh-id generator counting its calls.
  std::function<std::uint32_t()> ids() {
    return [this] { return ++next_; };
  }

  std::unique_ptr<testing::TestNode> node_;
  std::uint32_t next_ = 0;
};

TEST_F(LocalResourcesTable, Subscribers) {
  // Resources registered first, so that every one's matches are known to the others.
  auto ab = res("a/b"), ac = res("a/c"), any_a = res("a/**"), xy = res("x/y"), zs = res("z/*");
  LocalSubscribers table;

  // Tracked but not reported without interest ids; later interest ids report nothing either.
  auto [id_ab, r1] = table.insert_simple_resource(ab, ids(), {});
  EXPECT_EQ(id_ab, 1u);
  EXPECT_TRUE(r1.empty());
  auto [again, r2] = table.insert_simple_resource(ab, ids(), {4});
  EXPECT_EQ(again, 1u);
  EXPECT_TRUE(r2.empty());
  EXPECT_EQ(table.simple(ab)->interests, (std::set<std::uint32_t>{4}));

  // An aggregate takes its current members at once; a new intersecting member declared for
  // interest 6 reports itself last, after nothing for the aggregate (already present).
  auto agg = table.insert_aggregated_resource(any_a, ids(), {9});
  EXPECT_EQ(agg.id, 2u);
  EXPECT_TRUE(agg.created);
  EXPECT_TRUE(agg.info.has_value());
  auto [id_ac, r3] = table.insert_simple_resource(ac, ids(), {6});
  EXPECT_EQ(texts(r3), std::vector<std::string>{"a/c#3"});
  auto merged = table.insert_aggregated_resource(any_a, ids(), {10});
  EXPECT_FALSE(merged.created);
  EXPECT_EQ(merged.id, 2u);

  // Removing a member reports its undeclaration; removing the last one undeclares the aggregate,
  // which stays.
  EXPECT_EQ(texts(table.remove_simple_resource(ac)), std::vector<std::string>{"a/c#3-"});
  EXPECT_EQ(texts(table.remove_simple_resource(ab)), (std::vector<std::string>{"a/b#1-", "a/**#2-"}));
  ASSERT_NE(table.aggregated(any_a), nullptr);
  EXPECT_FALSE(table.aggregated(any_a)->info.has_value());
  // Its first member again: the aggregate is declared again, under the same id.
  auto [id_ab2, r4] = table.insert_simple_resource(ab, ids(), {});
  EXPECT_EQ(texts(r4), std::vector<std::string>{"a/**#2"});

  // One id per key expression, whichever kind came first.
  auto [id_xy, r5] = table.insert_simple_resource(xy, ids(), {1});
  EXPECT_EQ(table.insert_aggregated_resource(xy, ids(), {2}).id, id_xy);
  const std::uint32_t before = next_;
  const auto agg_z = table.insert_aggregated_resource(zs, ids(), {3});
  EXPECT_FALSE(agg_z.info.has_value());
  EXPECT_EQ(table.insert_simple_resource(zs, ids(), {4}).first, agg_z.id);
  EXPECT_EQ(next_, before + 1);

  // Never inserted: nothing to report.
  EXPECT_TRUE(table.remove_simple_resource(res("never/here")).empty());
}

TEST_F(LocalResourcesTable, RemovingTheLastInterestOfAnAggregateRemovesTheMembersOnlyItHeld) {
  auto any_a = res("a/**"), only_member = res("a/m"), declared_member = res("a/d");
  LocalSubscribers table;
  table.insert_aggregated_resource(any_a, ids(), {1, 2});
  table.insert_simple_resource(only_member, ids(), {});
  table.insert_simple_resource(declared_member, ids(), {7});
  EXPECT_FALSE(table.remove_aggregated_resource_interest(any_a, 3));
  EXPECT_FALSE(table.remove_aggregated_resource_interest(res("b/**"), 1));
  EXPECT_TRUE(table.remove_aggregated_resource_interest(any_a, 1));
  EXPECT_NE(table.aggregated(any_a), nullptr);
  EXPECT_TRUE(table.remove_aggregated_resource_interest(any_a, 2));
  EXPECT_EQ(table.aggregated(any_a), nullptr);
  EXPECT_EQ(table.simple(only_member), nullptr);
  ASSERT_NE(table.simple(declared_member), nullptr);
  EXPECT_TRUE(table.simple(declared_member)->aggregated_in.empty());
  // The survivor no longer reports an aggregate when it goes.
  EXPECT_EQ(texts(table.remove_simple_resource(declared_member)), std::vector<std::string>{"a/d#3-"});
}

TEST_F(LocalResourcesTable, Queryables) {
  auto qa = res("q/a"), qb = res("q/b"), qc = res("q/c"), all = res("**"), any_q = res("q/**");
  LocalQueryables table;

  // A simple resource is reported again only once declared for interests and changed.
  EXPECT_TRUE(table.insert_simple_resource(qc, Qabl{false, 4}, ids(), {}).second.empty());
  EXPECT_TRUE(table.insert_simple_resource(qc, Qabl{false, 4}, ids(), {1}).second.empty());
  EXPECT_EQ(texts(table.insert_simple_resource(qc, Qabl{false, 2}, ids(), {}).second),
            std::vector<std::string>{"q/c#1=i2"});
  EXPECT_TRUE(table.remove_simple_resource(qc).size() == 1);

  struct Step {
    const char* name;
    std::shared_ptr<Resource> member;
    Qabl info;
    std::vector<std::string> reports;
  };
  const auto agg = table.insert_aggregated_resource(any_q, ids(), {5});
  EXPECT_FALSE(agg.info.has_value());
  const std::string q = "q/**#" + std::to_string(agg.id);
  const std::vector<Step> steps = {
      {"an incomplete member", qa, Qabl{false, 3}, {q + "=i3"}},
      {"a complete member that includes the aggregate", all, Qabl{true, 5}, {q + "=c5"}},
      {"a nearer incomplete member changes nothing", qb, Qabl{false, 1}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(texts(table.insert_simple_resource(step.member, step.info, ids(), {}).second), step.reports);
  }
  // Without the complete member, the fold keeps the first incomplete member's distance.
  EXPECT_EQ(texts(table.remove_simple_resource(all)), std::vector<std::string>{q + "=i3"});
}

TEST(LocalResourceFold, QueryableAggregates) {
  using Trait = LocalResourceInfoTrait<Qabl>;
  struct Case {
    const char* name;
    std::optional<Qabl> current;
    Qabl member;
    bool includes;
    std::optional<Qabl> expected;
  };
  const std::vector<Case> cases = {
      {"first member, complete and including", std::nullopt, {true, 4}, true, Qabl{true, 4}},
      {"first member, complete but not including", std::nullopt, {true, 4}, false, Qabl{false, 4}},
      {"complete including member on an incomplete one", Qabl{false, 3}, {true, 5}, true, Qabl{true, 5}},
      {"complete member not including", Qabl{false, 3}, {true, 5}, false, Qabl{false, 3}},
      {"nearer complete member not including", Qabl{false, 3}, {true, 1}, false, Qabl{false, 1}},
      {"incomplete member", Qabl{false, 3}, {false, 1}, true, Qabl{false, 3}},
      {"already complete", Qabl{true, 7}, {true, 1}, true, Qabl{true, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Trait::aggregate(c.current, c.member, c.includes), c.expected);
  }
}

}  // namespace
}  // namespace qurel::net::routing
