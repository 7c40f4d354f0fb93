// Declaration dispatch: key-expression ids, subscriber and queryable declarations and their
// propagation to every region, the undeclaration branches, faulty declarations, the control
// mutex, and declarations travelling over in-process links.
#include <qurel/log/capture_sink.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/in_process_link.hpp>
#include <qurel/net/testing/recording_e_primitives.hpp>
#include <qurel/net/testing/resources.hpp>

#include "routing_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qurel::net::routing {
namespace {

using ::testing::_;
using ::testing::AnyNumber;
using ::testing::Eq;
using ::testing::Return;
using Info = message::QueryableInfoType;
using message::Mapping;
using message::WireExpr;
using protocol::WhatAmI;
using testing::MockHat;
using testing::RecordingEPrimitives;
using testing::TestNode;
using test::key;
using test::kLocal;
using test::kNorth;
using test::kRouterRegions;
using test::kSouthClient;
using test::kSouthPeer;


std::shared_ptr<Resource> lookup(TablesLock& lock, std::string_view expr) {
  auto tables = lock.tables.read();
  return Resource::get_resource_ref(tables->data.root_res, expr);
}

// ---- Key-expression ids, with the test strategy.

class KeyExprIds : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = test::make_node();
    session_ = node_->session();
  }
  void TearDown() override { log::set_filter(""); }

  Face& face() { return *session_.face; }
  TablesLock& lock() { return *node_->tables(); }
  std::shared_ptr<Resource> mapped(message::ExprId id) {
    auto tables = lock().tables.read();
    const std::shared_ptr<Resource>* res = face().state->remote_mappings.get(id);
    return res == nullptr ? nullptr : *res;
  }

  std::unique_ptr<TestNode> node_;
  TestNode::Session session_;
};

TEST_F(KeyExprIds, MapAnIdOnceAndLogEveryFault) {
  log::set_filter("qurel::net::routing::dispatcher=debug");
  struct Step {
    const char* name;
    message::DeclareBody body;
    // The expression id 5 maps to afterwards (none: unmapped).
    std::optional<std::string> id5;
    // The error line the step logs (none: no error).
    std::optional<std::string> error;
  };
  const std::string face_text = face().state->to_string();
  const std::vector<Step> steps = {
      {"declare", message::DeclareKeyExpr{5, key("a/b")}, "a/b", std::nullopt},
      {"same again", message::DeclareKeyExpr{5, key("a/b")}, "a/b", std::nullopt},
      {"remap", message::DeclareKeyExpr{5, key("a/c")}, "a/b", face_text + " Resource 5 remapped. Remapping unsupported!"},
      {"unknown scope", message::DeclareKeyExpr{6, WireExpr(9, "/x", Mapping::Sender)}, "a/b",
       face_text + " Declare resource with unknown scope 9!"},
      {"undeclare unknown", message::UndeclareKeyExpr{7}, "a/b", face_text + " Undeclare unknown resource!"},
      {"undeclare", message::UndeclareKeyExpr{5}, std::nullopt, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    log::CaptureSink sink;
    test::declare(face(), step.body);
    std::vector<std::string> errors;
    for (const auto& line : sink.lines()) {
      if (line.level == log::Level::error) errors.push_back(line.text);
    }
    EXPECT_EQ(errors, step.error ? std::vector<std::string>{*step.error} : std::vector<std::string>{});
    std::shared_ptr<Resource> res = mapped(5);
    EXPECT_EQ(res ? std::optional(res->expr()) : std::nullopt, step.id5);
    if (res) {
      auto tables = lock().tables.read();
      EXPECT_EQ((*res->face_ctxs.get(face().state->id))->remote_expr_id, std::optional<message::ExprId>(5));
    }
  }
  // No id 6 was made by the faulty declaration, and the pruned a/b is gone with its mapping.
  EXPECT_EQ(mapped(6), nullptr);
  EXPECT_EQ(lookup(lock(), "a/b"), nullptr);
}

TEST_F(KeyExprIds, UndeclaringAnIdStillInUseClearsOnlyTheFaceContextId) {
  test::declare(face(), message::DeclareKeyExpr{3, key("k/l")});
  test::declare(face(), message::DeclareSubscriber{1, WireExpr(3, "", Mapping::Sender)});
  test::declare(face(), message::UndeclareKeyExpr{3});
  std::shared_ptr<Resource> res = lookup(lock(), "k/l");
  ASSERT_NE(res, nullptr);
  auto tables = lock().tables.read();
  const auto& ctx = *res->face_ctxs.get(face().state->id);
  EXPECT_EQ(ctx->remote_expr_id, std::nullopt);
  EXPECT_TRUE(ctx->subscriber);
}

TEST_F(KeyExprIds, ScopesResolveInTheMappingsTheirMappingNames) {
  // Id 4 toward the face names x (as this node declared it); the face itself declared 4 as y.
  std::shared_ptr<Resource> x = testing::register_resource(lock(), "x");
  {
    auto ctrl = lock().ctrl_lock.lock();
    auto tables = lock().tables.write();
    face().state->local_mappings.insert(4, x);
  }
  test::declare(face(), message::DeclareKeyExpr{4, key("y")});
  test::declare(face(), message::DeclareSubscriber{1, WireExpr(4, "/r", Mapping::Receiver)});
  test::declare(face(), message::DeclareSubscriber{2, WireExpr(4, "/s", Mapping::Sender)});
  EXPECT_NE(lookup(lock(), "x/r"), nullptr);
  EXPECT_NE(lookup(lock(), "y/s"), nullptr);
  EXPECT_EQ(lookup(lock(), "x/s"), nullptr);
  EXPECT_EQ(lookup(lock(), "y/r"), nullptr);
}

TEST_F(KeyExprIds, AnInvalidFullExpressionStillGetsItsResourceMatchingOnlyItself) {
  testing::register_resource(lock(), "a/**");
  test::declare(face(), message::DeclareSubscriber{1, key("a//b")});
  std::shared_ptr<Resource> res = lookup(lock(), "a//b");
  ASSERT_NE(res, nullptr);
  auto tables = lock().tables.read();
  ASSERT_TRUE(res->has_context());
  ASSERT_EQ(res->context->matches.size(), 1u);
  EXPECT_EQ(res->context->matches.front().lock(), res);
}

// ---- Which strategy gets which call: MockHat in every region of a router.

class DeclarationsPerRegion : public test::MockedGateway {
 protected:
  void SetUp() override {
    MockedGateway::SetUp();
    if (!HasFatalFailure()) session_ = session();
  }

  Face& face() { return *session_; }

  // Every strategy answers remote_subscribers_of with whether its region is in `reporting`.
  void report_subscribers(const std::vector<Region>& reporting) {
    for (const Region& region : kRouterRegions) {
      const bool reports = std::find(reporting.begin(), reporting.end(), region) != reporting.end();
      ON_CALL(hat(region), remote_subscribers_of).WillByDefault(Return(reports));
    }
  }
  // Every strategy answers remote_queryables_of with its entry of `infos` (none when absent).
  void report_queryables(const std::map<std::size_t, Info>& infos) {
    for (const Region& region : kRouterRegions) {
      auto found = infos.find(region_slot(region));
      ON_CALL(hat(region), remote_queryables_of)
          .WillByDefault(Return(found == infos.end() ? std::nullopt : std::optional(found->second)));
    }
  }

  std::shared_ptr<Face> session_;
};

TEST_F(DeclarationsPerRegion, ASubscriberIsRegisteredInItsRegionAndPropagatedEverywhereWithTheOtherFlag) {
  struct Case {
    const char* name;
    std::vector<Region> reporting;
    // The flag each region's propagate_subscriber gets, in kRouterRegions order.
    std::vector<bool> other;
  };
  const std::vector<Case> cases = {
      {"only the face's own region reports", {kLocal}, {true, false, true, true}},
      {"one South region reports", {kSouthPeer}, {true, true, false, true}},
      {"two regions report", {kLocal, kSouthPeer}, {true, true, true, true}},
      {"none reports", {}, {false, false, false, false}},
  };
  message::EntityId id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    report_subscribers(c.reporting);
    for (std::size_t i = 0; i < kRouterRegions.size(); ++i) {
      MockHat& h = hat(kRouterRegions[i]);
      const bool own = kRouterRegions[i] == kLocal;
      EXPECT_CALL(h, register_subscriber).Times(own ? 1 : 0);
      EXPECT_CALL(h, disable_data_routes).Times(own ? 1 : 0);
      const auto flag = c.other[i] ? std::optional(hat::SubscriberInfo{}) : std::nullopt;
      EXPECT_CALL(h, propagate_subscriber(_, _, Eq(flag))).Times(1);
    }
    test::declare(face(), message::DeclareSubscriber{++id, key("p/q")});
    for (const Region& region : kRouterRegions) ::testing::Mock::VerifyAndClearExpectations(&hat(region));
  }
}

TEST_F(DeclarationsPerRegion, AQueryableIsPropagatedWithTheMergedInformationOfTheOtherRegions) {
  struct Case {
    const char* name;
    std::map<std::size_t, Info> reported;
    // What each region's propagate_queryable gets, in kRouterRegions order.
    std::vector<std::optional<Info>> expected;
  };
  const Info c2{true, 2}, n1{false, 1}, c5{true, 5}, n4{false, 4}, n2{false, 2};
  const std::vector<Case> cases = {
      {"only the face's own region reports", {{region_slot(kLocal), c2}}, {c2, std::nullopt, c2, c2}},
      {"complete wins over a nearer incomplete one",
       {{region_slot(kNorth), n1}, {region_slot(kSouthClient), c5}},
       {c5, c5, c5, n1}},
      {"the smaller distance among incomplete ones",
       {{region_slot(kNorth), n4}, {region_slot(kSouthPeer), n2}},
       {n2, n2, n4, n2}},
  };
  message::EntityId id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    report_queryables(c.reported);
    const Info declared{true, 0};
    for (std::size_t i = 0; i < kRouterRegions.size(); ++i) {
      MockHat& h = hat(kRouterRegions[i]);
      const bool own = kRouterRegions[i] == kLocal;
      EXPECT_CALL(h, register_queryable(_, _, _, _, Eq(declared))).Times(own ? 1 : 0);
      EXPECT_CALL(h, disable_query_routes).Times(own ? 1 : 0);
      EXPECT_CALL(h, propagate_queryable(_, _, Eq(c.expected[i]))).Times(1);
    }
    test::declare(face(), message::DeclareQueryable{++id, key("p/q"), declared});
    for (const Region& region : kRouterRegions) ::testing::Mock::VerifyAndClearExpectations(&hat(region));
  }
}

TEST_F(DeclarationsPerRegion, UndeclaringASubscriberWithdrawsItWhereNoOtherHolderRemains) {
  struct Case {
    const char* name;
    std::vector<Region> reporting;
    // Who gets unpropagate_last_non_owned_subscriber (none: everyone gets unpropagate_subscriber
    // when `reporting` is empty, nobody anything otherwise).
    std::optional<Region> last;
  };
  const std::vector<Case> cases = {
      {"none left", {}, std::nullopt},
      {"only the face's own region holds one", {kLocal}, kLocal},
      {"only a South region holds one", {kSouthPeer}, kSouthPeer},
      {"two regions hold one", {kNorth, kSouthPeer}, std::nullopt},
  };
  message::EntityId id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    report_subscribers({});
    test::declare(face(), message::DeclareSubscriber{id, key("u/v")});
    report_subscribers(c.reporting);
    for (const Region& region : kRouterRegions) {
      MockHat& h = hat(region);
      EXPECT_CALL(h, disable_data_routes).Times(region == kLocal ? 1 : 0);
      EXPECT_CALL(h, unpropagate_subscriber).Times(c.reporting.empty() ? 1 : 0);
      EXPECT_CALL(h, unpropagate_last_non_owned_subscriber).Times(c.last == region ? 1 : 0);
    }
    test::declare(face(), message::UndeclareSubscriber{id, WireExpr::empty()});
    for (const Region& region : kRouterRegions) ::testing::Mock::VerifyAndClearExpectations(&hat(region));
    // Cleaned only when no region holds one any more.
    EXPECT_EQ(lookup(lock(), "u/v") == nullptr, c.reporting.empty());
  }

  SCOPED_TRACE("an id the strategy does not know");
  for (const Region& region : kRouterRegions) {
    EXPECT_CALL(hat(region), disable_data_routes).Times(0);
    EXPECT_CALL(hat(region), unpropagate_subscriber).Times(0);
    EXPECT_CALL(hat(region), unpropagate_last_non_owned_subscriber).Times(0);
  }
  test::declare(face(), message::UndeclareSubscriber{999, WireExpr::empty()});
}

TEST_F(DeclarationsPerRegion, UndeclaringAQueryableFollowsTheStrategysVerdict) {
  const Info c4{true, 4}, n1{false, 1}, own_info{false, 0}, c3{true, 3};
  test::declare(face(), message::DeclareQueryable{1, key("q/r"), Info{true, 0}});
  std::shared_ptr<Resource> res = lookup(lock(), "q/r");
  ASSERT_NE(res, nullptr);
  using R = hat::UnregisterEntityResult;
  // The verdict of the row being run; the rows' handles of the resource go with them.
  const R* verdict = nullptr;
  ON_CALL(hat(kLocal), unregister_queryable).WillByDefault([&](auto&&...) { return *verdict; });
  {
  struct Case {
    const char* name;
    R verdict;
    std::map<std::size_t, Info> reported;
    // propagate_queryable's argument per region (kRouterRegions order); absent: not called.
    std::vector<std::optional<std::optional<Info>>> propagated;
    std::optional<Region> last;
  };
  const std::vector<Case> cases = {
      {"Noop", R::Noop{}, {}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {"InfoUpdate",
       R::InfoUpdate{res},
       {{region_slot(kNorth), c3}},
       {std::optional<Info>(), std::optional(c3), std::optional(c3), std::optional(c3)},
       std::nullopt},
      {"LastUnregistered with one other region", R::LastUnregistered{res}, {{region_slot(kSouthPeer), n1}},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, kSouthPeer},
      // The face's own region is no holder, whatever it reports.
      {"LastUnregistered with two other regions",
       R::LastUnregistered{res},
       {{region_slot(kNorth), c4}, {region_slot(kSouthClient), n1}, {region_slot(kLocal), own_info}},
       {std::optional(n1), std::optional(c4), std::optional(c4), std::optional(c4)},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    report_queryables(c.reported);
    verdict = &c.verdict;
    const bool noop = std::holds_alternative<R::Noop>(c.verdict.value);
    for (std::size_t i = 0; i < kRouterRegions.size(); ++i) {
      MockHat& h = hat(kRouterRegions[i]);
      EXPECT_CALL(h, disable_query_routes).Times(kRouterRegions[i] == kLocal && !noop ? 1 : 0);
      if (c.propagated[i]) {
        EXPECT_CALL(h, propagate_queryable(_, _, Eq(*c.propagated[i]))).Times(1);
      } else {
        EXPECT_CALL(h, propagate_queryable).Times(0);
      }
      EXPECT_CALL(h, unpropagate_queryable).Times(0);
      EXPECT_CALL(h, unpropagate_last_non_owned_queryable).Times(c.last == kRouterRegions[i] ? 1 : 0);
    }
    test::declare(face(), message::UndeclareQueryable{1, WireExpr::empty()});
    for (const Region& region : kRouterRegions) ::testing::Mock::VerifyAndClearExpectations(&hat(region));
    EXPECT_NE(lookup(lock(), "q/r"), nullptr);
  }
  }

  SCOPED_TRACE("LastUnregistered with no other region: withdrawn everywhere and cleaned");
  res.reset();
  report_queryables({});
  ON_CALL(hat(kLocal), unregister_queryable).WillByDefault([this](DispatchContext& ctx, message::EntityId id,
                                                                  const std::shared_ptr<Resource>& r, NodeId node) {
    return hat(kLocal).flood().unregister_queryable(ctx, id, r, node);
  });
  for (const Region& region : kRouterRegions) EXPECT_CALL(hat(region), unpropagate_queryable).Times(1);
  test::declare(face(), message::UndeclareQueryable{1, WireExpr::empty()});
  EXPECT_EQ(lookup(lock(), "q/r"), nullptr);
}

TEST_F(DeclarationsPerRegion, UnresolvableDeclarationsReachNoStrategyAndChangeNothing) {
  struct Case {
    const char* name;
    message::DeclareBody body;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"subscriber, unknown scope", message::DeclareSubscriber{1, WireExpr(7, "/a", Mapping::Sender)},
       "Unknown wire expr expr.scope=7 expr.mapping=Sender"},
      {"queryable, unknown scope", message::DeclareQueryable{1, WireExpr(7, "/a", Mapping::Receiver), Info{}},
       "Unknown wire expr expr.scope=7 expr.mapping=Receiver"},
      {"subscriber undeclaration, unknown scope", message::UndeclareSubscriber{1, WireExpr(7, "/a", Mapping::Sender)},
       "Unknown wire expr"},
      {"subscriber undeclaration, no such resource", message::UndeclareSubscriber{1, key("no/such")},
       "Unknown resource prefix= suffix=no/such"},
      {"queryable undeclaration, no such resource", message::UndeclareQueryable{1, key("no/such")},
       "Unknown resource"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Region& region : kRouterRegions) {
      MockHat& h = hat(region);
      EXPECT_CALL(h, register_subscriber).Times(0);
      EXPECT_CALL(h, unregister_subscriber).Times(0);
      EXPECT_CALL(h, propagate_subscriber).Times(0);
      EXPECT_CALL(h, register_queryable).Times(0);
      EXPECT_CALL(h, unregister_queryable).Times(0);
      EXPECT_CALL(h, propagate_queryable).Times(0);
      EXPECT_CALL(h, disable_data_routes).Times(0);
      EXPECT_CALL(h, disable_query_routes).Times(0);
    }
    log::CaptureSink sink;
    test::declare(face(), c.body);
    EXPECT_TRUE(sink.contains(c.error));
    EXPECT_EQ(lookup(lock(), "no/such"), nullptr);
    for (const Region& region : kRouterRegions) ::testing::Mock::VerifyAndClearExpectations(&hat(region));
  }
}

// ---- The control mutex and the delivery after it.

TEST(DeclarationDelivery, DeclarationsAreSerialisedAndDeliveredAfterTheLocksAreReleased) {
  auto node = test::make_node();
  TestNode::Session first = node->session();
  TestNode::Session second = node->session();
  TestNode::Session watcher = node->session();
  // The watcher is told of each subscriber (the test strategy floods its region) and, from
  // inside that delivery, declares on its own face: a delivery made while the declaring thread
  // still held the control mutex would deadlock (debug builds stop on it).
  std::atomic<int> redeclared{0};
  watcher.primitives->set_on_send([&](const RecordingEPrimitives::Sent& sent) {
    const auto* decl = std::get_if<RoutingContext<message::Declare>>(&sent);
    if (decl == nullptr || !std::holds_alternative<message::DeclareSubscriber>(decl->msg.body)) return;
    test::declare(*watcher.face, message::DeclareKeyExpr{static_cast<message::ExprId>(++redeclared), key("w")});
  });
  std::atomic<bool> go{false};
  auto declare_from = [&](TestNode::Session& s, const char* expr) {
    while (!go.load()) std::this_thread::yield();
    test::declare(*s.face, message::DeclareSubscriber{1, key(expr)});
  };
  std::thread a(declare_from, std::ref(first), "s/a");
  std::thread b(declare_from, std::ref(second), "s/b");
  go = true;
  a.join();
  b.join();
  EXPECT_EQ(redeclared.load(), 2);
  // Each session was told of the other's subscriber, the watcher of both.
  EXPECT_EQ(watcher.primitives->declares().size(), 2u);
  ASSERT_EQ(first.primitives->declares().size(), 1u);
  ASSERT_EQ(second.primitives->declares().size(), 1u);
  EXPECT_EQ(std::get<message::DeclareSubscriber>(first.primitives->declares()[0].msg.body).wire_expr.suffix(), "s/b");
  EXPECT_EQ(std::get<message::DeclareSubscriber>(second.primitives->declares()[0].msg.body).wire_expr.suffix(), "s/a");
}

// ---- Over in-process links.

TEST(DeclarationsOverLinks, ASubscriberOfCIsKnownOnAThroughBAndWithdrawn) {
  auto a = test::make_node("{mode: 'peer', id: 'a1'}");
  auto b = test::make_node("{mode: 'peer', id: 'b2'}");
  auto c = test::make_node("{mode: 'peer', id: 'c3'}");
  auto ab = testing::link(*a, *b);
  ASSERT_TRUE(ab) << ab.error();
  auto bc = testing::link(*b, *c);
  ASSERT_TRUE(bc) << bc.error();
  TestNode::Session on_c = c->session();
  const routing::Face& a_to_b = (*ab)->face_a();

  auto held_on_a = [&] {
    auto tables = a->tables()->tables.read();
    std::shared_ptr<Resource> res = Resource::get_resource_ref(tables->data.root_res, "robot/pose");
    if (!res) return false;
    const std::shared_ptr<FaceContext>* ctx = res->face_ctxs.get(a_to_b.state->id);
    const bool marked = ctx != nullptr && (*ctx)->subscriber;
    return marked && tables->hats[kNorth]->remote_subscribers_of(tables->data, res);
  };
  test::declare(*on_c.face, message::DeclareSubscriber{7, key("robot/pose")});
  TestNode::settle();
  EXPECT_TRUE(held_on_a());

  test::declare(*on_c.face, message::UndeclareSubscriber{7, WireExpr::empty()});
  TestNode::settle();
  EXPECT_FALSE(held_on_a());
  ab->reset();
  bc->reset();
}

}  // namespace
}  // namespace qurel::net::routing
