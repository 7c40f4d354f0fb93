#include "routing_test_support.hpp"

#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hat/current_interest.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/hat/sources.hpp>
#include <qurel/net/testing/test_node.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qurel::net::routing::hat {
namespace {

using protocol::QurelIdProto;
using protocol::WhatAmI;

QurelIdProto id(const char* hex) { return *QurelIdProto::from_str(hex); }

TEST(Sources, WithModeAppendsToTheListOfTheRole) {
  struct Row {
    WhatAmI mode;
    Sources expected;
  };
  const QurelIdProto a = id("a"), b = id("b");
  const std::vector<Row> rows = {
      {WhatAmI::Router, Sources{.routers = {a, b}}},
      {WhatAmI::Peer, Sources{.peers = {a, b}}},
      {WhatAmI::Client, Sources{.clients = {a, b}}},
      // Any other role value counts as a client.
      {static_cast<WhatAmI>(8), Sources{.clients = {a, b}}},
  };
  const QurelIdProto ids[] = {a, b};
  for (const Row& row : rows) {
    EXPECT_EQ(Sources{}.with_mode(ids, row.mode), row.expected) << static_cast<int>(row.mode);
  }
}

TEST(Sources, ExtendKeepsDuplicatesAndTheJsonFormHasItsThreeKeysInOrder) {
  Sources sources{.routers = {id("1")}, .clients = {id("3")}};
  sources.extend(Sources{.routers = {id("1")}, .peers = {id("2")}});
  EXPECT_EQ(sources, (Sources{.routers = {id("1"), id("1")}, .peers = {id("2")}, .clients = {id("3")}}));
  EXPECT_EQ(fmt::format("{}", sources), "Sources { routers: [1, 1], peers: [2], clients: [3] }");

  nlohmann::ordered_json empty = Sources{};
  EXPECT_EQ(empty.dump(), R"({"routers":[],"peers":[],"clients":[]})");
  nlohmann::ordered_json full = sources;
  EXPECT_EQ(full.dump(), R"({"routers":["1","1"],"peers":["2"],"clients":["3"]})");
}

TEST(MergeQablInfos, CompleteWinsAndTheSmallerDistanceOtherwise) {
  struct Row {
    message::QueryableInfoType a, b, merged;
  };
  const std::vector<Row> rows = {
      {{false, 3}, {false, 1}, {false, 1}},
      {{true, 5}, {false, 1}, {true, 5}},
      {{false, 0}, {true, 7}, {true, 7}},
      {{true, 4}, {true, 2}, {true, 2}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(merge_qabl_infos(row.a, row.b), row.merged);
    EXPECT_EQ(merge_qabl_infos(row.b, row.a), row.merged);
  }
}

TEST(RemoteAndCurrentInterest, FaceRemotesCopyTheHandleAndSharesEndExactlyOnce) {
  auto node = testing::TestNode::create("{id: 'ab'}");
  ASSERT_TRUE(node);
  auto session = (*node)->session();
  const Remote remote(session.face->state);
  const Remote copy = remote.clone_box();
  ASSERT_NE(copy.as_face(), nullptr);
  EXPECT_EQ(copy.as_face()->get(), session.face->state.get());
  EXPECT_EQ(copy.as_qid(), nullptr);
  EXPECT_EQ(fmt::format("{}", copy), session.face->state->to_string());
  EXPECT_EQ(fmt::format("{:?}", copy), "Remote(" + session.face->state->debug_string() + ")");
  const Remote by_id(id("ab"));
  EXPECT_EQ(fmt::format("{:?}", by_id), "Remote(ab)");

  // Eight pending entries on eight threads: exactly one releases the last share.
  auto interest = std::make_shared<CurrentInterest>(remote, protocol::Region::local(), 7, message::InterestMode::Current);
  constexpr int kEntries = 8;
  for (int i = 0; i < kEntries; ++i) interest->add_share();
  std::atomic<int> last{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kEntries; ++i) {
    threads.emplace_back([&] {
      if (interest->release_share()) ++last;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(last.load(), 1);
  // A breadcrumb copy holds no share.
  interest->add_share();
  const CurrentInterest breadcrumb(*interest);
  EXPECT_EQ(breadcrumb.shares(), 0u);
  EXPECT_EQ(breadcrumb.src_interest_id, 7u);
  EXPECT_TRUE(interest->release_share());
}

TEST(ResultRecords, DebugFormsNameTheVariant) {
  EXPECT_EQ(fmt::format("{}", UnregisterEntityResult{}), "Noop");
  EXPECT_EQ(fmt::format("{}", RouteCurrentDeclareResult(RouteCurrentDeclareResult::NoBreadcrumb{})), "NoBreadcrumb");
  EXPECT_EQ(fmt::format("{}", RouteInterestResult::ResolvedCurrentInterest), "ResolvedCurrentInterest");
  const CurrentInterest interest(Remote(id("c")), protocol::Region::local(), 3, message::InterestMode::CurrentFuture);
  EXPECT_EQ(fmt::format("{}", RouteCurrentDeclareResult(RouteCurrentDeclareResult::Breadcrumb{interest})),
            "Breadcrumb { interest: CurrentInterest { src: Remote(c), src_region: Local, src_interest_id: 3, mode: "
            "CurrentFuture } }");
}

}  // namespace
}  // namespace qurel::net::routing::hat
