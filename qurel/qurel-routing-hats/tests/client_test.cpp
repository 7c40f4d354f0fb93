// The client strategy on a client node: the North region served by client::Hat, the Local
// region (and a South region where a test needs another strategy) by the test strategy;
// sessions as recording faces, the upstream router as a scripted face (or a recording
// transport where the test must see which messages leave under the tables lock).
#include <qurel/log/capture_sink.hpp>
#include <qurel/net/primitives/demux.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/client.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/fake_transport_unicast.hpp>
#include <qurel/net/testing/flood_hat.hpp>
#include <qurel/net/testing/messages.hpp>
#include <qurel/net/testing/resources.hpp>
#include <qurel/net/testing/scripted_face.hpp>
#include <qurel/net/testing/test_node.hpp>
#include <qurel/sync/mutex.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pushes_under_lock.hpp"

namespace qurel::net::routing::hat::client_tests {
namespace {

using message::InterestMode;
using message::InterestOptions;
using message::QueryableInfoType;
using protocol::Bound;
using protocol::Region;
using protocol::WhatAmI;
using testing::declare;
using testing::declare_of;
using testing::ScriptedFace;
using testing::TestNode;
using testing::with_context;

const Region kNorth = Region::north();
const Region kLocal = Region::local();

std::unique_ptr<TestNode> client_node(std::string_view config = "{mode: 'client', id: 'c1'}") {
  TestNode::Options options;
  options.hat_factory = [](HatKind kind, const Region& region) -> std::unique_ptr<HatTrait> {
    if (kind == HatKind::Client) return std::make_unique<client::Hat>(region);
    return std::make_unique<testing::FloodHat>(region, WhatAmI::Client);
  };
  auto node = TestNode::create(config, std::move(options));
  EXPECT_TRUE(node) << node.error();
  return node ? std::move(*node) : nullptr;
}

client::Hat& client_of(const Tables& tables) {
  const std::unique_ptr<HatTrait>* hat = tables.hats.get(kNorth);
  EXPECT_NE(hat, nullptr);
  return downcast_context<client::Hat>(hat->get(), "the North region is served by the client strategy");
}

std::unique_ptr<ScriptedFace> upstream(TestNode& node) {
  auto face = ScriptedFace::open(node, {.region = kNorth, .bound = Bound::North, .whatami = WhatAmI::Router});
  EXPECT_TRUE(face) << face.error();
  return face ? std::move(*face) : nullptr;
}

message::Interest interest(message::InterestId id, InterestMode mode, InterestOptions options,
                           std::optional<std::string> key = std::nullopt) {
  return testing::interest_of(id, mode, options, key, message::kDefaultMapping);
}

void session_declare(TestNode::Session& session, message::DeclareBody body) { declare(*session.face, std::move(body)); }

// The key a wire expression sent on a face names: its suffix after the key expression the node
// declared for its scope on that face (in `sent`).
std::string key_of(const std::vector<message::NetworkMessage>& sent, const message::WireExpr& expr) {
  if (expr.scope() == 0) return std::string(expr.suffix());
  for (const auto& msg : sent) {
    const auto* decl = std::get_if<message::Declare>(&msg.body);
    const auto* key = decl ? std::get_if<message::DeclareKeyExpr>(&decl->body) : nullptr;
    if (key && key->id == expr.scope()) return std::string(key->wire_expr.suffix()) + std::string(expr.suffix());
  }
  return "<unknown scope>";
}

template <class Body>
std::vector<Body> declared(const std::vector<message::NetworkMessage>& sent) {
  std::vector<Body> out;
  for (const auto& msg : sent) {
    const auto* decl = std::get_if<message::Declare>(&msg.body);
    if (const Body* body = decl ? std::get_if<Body>(&decl->body) : nullptr) out.push_back(*body);
  }
  return out;
}

bool logged(const log::CaptureSink& capture, log::Level level, std::string_view text) {
  const auto lines = capture.lines();
  return std::ranges::any_of(lines, [&](const log::CapturedLine& line) {
    return line.level == level && line.text.find(text) != std::string::npos;
  });
}

// Debug level on `target` while it lives.
struct DebugLogs {
  explicit DebugLogs(std::string_view target) { log::set_filter(fmt::format("info,{}=debug", target)); }
  ~DebugLogs() { log::reload_filter_from_env(); }
  DebugLogs(const DebugLogs&) = delete;
  DebugLogs& operator=(const DebugLogs&) = delete;
};

// An upstream face over a transport that records each message with whether the tables lock was
// held while it was sent.
class LockRecordingUpstream {
 public:
  struct Sent {
    message::NetworkMessage msg;
    bool under_lock;
  };

  explicit LockRecordingUpstream(TestNode& node) {
    testing::FakeTransportOptions options;
    options.whatami = WhatAmI::Router;
    options.bound = Bound::North;
    options.deliver = [tables = node.tables(), sent = sent_](message::NetworkMessage& msg) {
      // Asked from another thread: try_read fails while the sender holds the write lock.
      const bool under_lock =
          !std::async(std::launch::async, [&] { return tables->tables.try_read().has_value(); }).get();
      sent->lock()->push_back({msg, under_lock});
      return true;
    };
    transport_ = testing::FakeTransportUnicast::open(std::move(options));
    auto demux = primitives::attach_unicast_transport(node.gateway(), transport_->handle(), kNorth, Bound::North);
    EXPECT_TRUE(demux) << demux.error();
    if (demux) state = (*demux)->face().state;
  }
  ~LockRecordingUpstream() {
    transport_->close_now(0);
    TestNode::settle();
  }

  std::vector<Sent> sent() const { return *sent_->lock(); }
  std::vector<message::NetworkMessage> messages() const {
    std::vector<message::NetworkMessage> out;
    for (const Sent& s : sent()) out.push_back(s.msg);
    return out;
  }

  std::shared_ptr<FaceState> state;

 private:
  std::shared_ptr<sync::Mutex<std::vector<Sent>>> sent_ = std::make_shared<sync::Mutex<std::vector<Sent>>>();
  std::shared_ptr<testing::FakeTransportUnicast> transport_;
};

// ---------------------------------------------------------------------------------------------
// Faces and the upstream replay

TEST(ClientHat, BaseOperations) {
  auto node = client_node();
  ASSERT_TRUE(node);
  auto up = upstream(*node);
  ASSERT_TRUE(up);
  TestNode::Session session = node->session();
  log::CaptureSink capture;
  with_context(*node, up->state(), [&](Tables& t, DispatchContext& ctx) {
    client::Hat& hat = client_of(t);
    EXPECT_EQ(hat.mode(), WhatAmI::Client);
    EXPECT_EQ(hat.info(), "graph {}");
    EXPECT_EQ(hat.region(), kNorth);
    EXPECT_EQ(hat.map_routing_context(t.data, *up->state(), 9), 0u);
    EXPECT_EQ(hat.remote_node_id_to_qid(*up->state(), 9), up->state()->qid);
    EXPECT_TRUE(hat.links_info().empty());
    EXPECT_TRUE(hat.route_successors().empty());
    EXPECT_EQ(hat.route_successor(node->qid(), up->state()->qid), std::nullopt);
    EXPECT_TRUE(hat.owns(*up->state()));
    EXPECT_FALSE(hat.owns(*session.face->state));
    EXPECT_EQ(hat.upstream_face(t.data), up->state());
    EXPECT_EQ(hat.gateways(t.data), std::nullopt);
    EXPECT_EQ(hat.gateways_of(t.data, up->state()->qid), std::nullopt);

    auto local = hat.new_local_face(ctx, node->tables());
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().message(), "Local sessions should not be bound to client hats");
    message::Oam oam{};
    OtherHats others;
    EXPECT_TRUE(hat.handle_oam(ctx, oam, others));
    EXPECT_TRUE(ctx.sink.empty());

    // A stamp already at the largest value stays there.
    t.data.hats.get(kNorth)->version = UINT64_MAX - 1;
    t.data.routes_version = UINT64_MAX;
    hat.disable_all_routes(t.data);
    EXPECT_EQ(t.data.hats.get(kNorth)->version, UINT64_MAX);
    EXPECT_EQ(t.data.routes_version, UINT64_MAX);
    hat.disable_all_routes(t.data);
    EXPECT_EQ(t.data.hats.get(kNorth)->version, UINT64_MAX);
  });
  const auto lines = capture.lines();
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const log::CapturedLine& line) {
                                    return line.target == "qurel::bug" && line.level == log::Level::error &&
                                           line.text == "Unreachable";
                                  }),
            2);
}

TEST(ClientHat, NewUpstreamFaceIsReplayedKeyIdsThenDeclarationsThenInterestsAfterTheLocks) {
  auto node = client_node();
  ASSERT_TRUE(node);
  TestNode::Session s1 = node->session();
  TestNode::Session s2 = node->session();
  message::Interest future = interest(7, InterestMode::Future, InterestOptions::subscribers());
  s1.face->send_interest(future);
  session_declare(s1, message::DeclareSubscriber{1, message::WireExpr::from_key("a/b")});
  session_declare(s2, message::DeclareSubscriber{1, message::WireExpr::from_key("a/b")});
  session_declare(s1, message::DeclareSubscriber{2, message::WireExpr::from_key("c/d")});
  session_declare(s2, message::DeclareQueryable{3, message::WireExpr::from_key("q/1"), {true, 0}});
  session_declare(s1, message::DeclareToken{4, message::WireExpr::from_key("t/1")});

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first upstream face" : "after the first one closed");
    LockRecordingUpstream up(*node);
    ASSERT_TRUE(up.state);
    const auto sent = up.sent();
    const auto messages = up.messages();

    std::vector<message::Interest> interests;
    std::vector<message::Declare> declares;
    for (const auto& s : sent) {
      if (const auto* msg = std::get_if<message::Interest>(&s.msg.body)) {
        EXPECT_FALSE(s.under_lock) << "an Interest leaves once the locks are released";
        interests.push_back(*msg);
      } else if (const auto* decl = std::get_if<message::Declare>(&s.msg.body)) {
        // Key-expression ids too: a full queue upstream must not hold the tables.
        EXPECT_FALSE(s.under_lock);
        EXPECT_FALSE(decl->interest_id);
        EXPECT_EQ(decl->ext_qos, message::QoSType::declare());
        declares.push_back(*decl);
      }
    }
    EXPECT_GT(hat::testing_support::expect_ids_declared_before_use(declares), 0) << "the replay names keys by id";
    ASSERT_EQ(interests.size(), 1u);
    // After the declarations collected with it.
    EXPECT_TRUE(std::holds_alternative<message::Interest>(sent.back().msg.body));
    EXPECT_EQ(interests[0].id, 1u);
    EXPECT_EQ(interests[0].mode, InterestMode::CurrentFuture);
    EXPECT_EQ(interests[0].options, InterestOptions::subscribers());
    EXPECT_FALSE(interests[0].wire_expr);

    std::map<std::string, message::EntityId> subs;
    for (const auto& sub : declared<message::DeclareSubscriber>(messages))
      subs[key_of(messages, sub.wire_expr)] = sub.id;
    EXPECT_EQ(subs.size(), 2u);
    EXPECT_EQ((std::set{subs["a/b"], subs["c/d"]}), (std::set<message::EntityId>{2, 3}));
    const auto qabls = declared<message::DeclareQueryable>(messages);
    ASSERT_EQ(qabls.size(), 1u);
    EXPECT_EQ(qabls[0].id, 4u);
    EXPECT_EQ(key_of(messages, qabls[0].wire_expr), "q/1");
    EXPECT_EQ(qabls[0].ext_info, (QueryableInfoType{true, 0}));
    const auto tokens = declared<message::DeclareToken>(messages);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].id, 5u);
    EXPECT_EQ(key_of(messages, tokens[0].wire_expr), "t/1");

    // The replayed interest is awaited as a future one, not yet finalized.
    {
      EXPECT_TRUE(node->tables()->ctrl_lock.lock()->empty(up.state->id));
      auto t = node->tables()->tables.read(kTablesLockPoisoned);
      ASSERT_TRUE(up.state->local_interests.contains(1));
      EXPECT_FALSE(up.state->local_interests.at(1).finalized);
    }
    // Closed through the routing core, as when its transport goes.
    Face(node->tables(), up.state).send_close();
  }
}

TEST(ClientHat, NewUpstreamFaceWhileNothingIsDeclaredIsSentNothing) {
  auto node = client_node();
  ASSERT_TRUE(node);
  log::set_filter("info,qurel::net::routing::hat::client=debug");
  log::CaptureSink capture;
  auto up = upstream(*node);
  log::reload_filter_from_env();
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->sent().empty());
  for (const char* step :
       {"repropagate_interests", "repropagate_subscribers", "repropagate_queryables", "repropagate_tokens"}) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(logged(capture, log::Level::debug, std::string(step) + ": return=()"));
  }
  EXPECT_TRUE(logged(capture, log::Level::debug, "}: return=Ok(())"));
}

// The replay merges the information that several regions report for one queryable.
TEST(ClientHat, ReplayMergesTheQueryableInformationOfTheOtherRegions) {
  struct Row {
    QueryableInfoType session;
    QueryableInfoType attached;
    QueryableInfoType merged;
  };
  const Row rows[] = {
      {{true, 3}, {false, 1}, {true, 3}},
      {{false, 5}, {false, 2}, {false, 2}},
      {{true, 4}, {true, 1}, {true, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{}/{} + {}/{}", row.session.complete, row.session.distance, row.attached.complete,
                             row.attached.distance));
    auto node = client_node("{mode: 'client', id: 'c1', gateway: {south: [{filters: []}]}}");
    ASSERT_TRUE(node);
    TestNode::Session session = node->session();
    auto attached = ScriptedFace::open(*node, {.region = Region::south(0, WhatAmI::Client)});
    ASSERT_TRUE(attached) << attached.error();
    // A session's queryable counts at distance 0 in the Local region: declare it through the
    // strategy with the row's information instead.
    auto res = testing::register_resource(*node->tables(), "q/1");
    with_context(*node, session.face->state, [&](Tables& t, DispatchContext& ctx) {
      t.hats.get(kLocal)->get()->register_queryable(ctx, 1, res, 0, row.session);
    });
    ASSERT_TRUE((*attached)->inject(
        declare_of(message::DeclareQueryable{1, message::WireExpr::from_key("q/1"), row.attached})));
    auto up = upstream(*node);
    ASSERT_TRUE(up);
    const auto qabls = declared<message::DeclareQueryable>(up->sent());
    ASSERT_EQ(qabls.size(), 1u);
    EXPECT_EQ(qabls[0].ext_info, row.merged);
  }
}

TEST(ClientHat, CloseFaceEmptiesTheLocalMapsAndLeavesTheRemoteOnes) {
  auto node = client_node();
  ASSERT_TRUE(node);
  auto up = upstream(*node);
  ASSERT_TRUE(up);
  auto res = testing::register_resource(*node->tables(), "a/b");
  log::CaptureSink capture;
  with_context(*node, up->state(), [&](Tables& t, DispatchContext& ctx) {
    client::Hat& hat = client_of(t);
    client::HatFace& face = hat.face_hat(*up->state());
    face.local_subs.emplace(res, 1);
    face.local_qabls.emplace(res, std::pair{2u, QueryableInfoType{true, 1}});
    face.local_tokens.emplace(res, 3);
    face.remote_subs.emplace(1, res);
    face.remote_qabls.emplace(2, std::pair{res, QueryableInfoType{}});
    face.remote_tokens.emplace(3, res);
    hat.close_face(ctx);
    EXPECT_TRUE(face.local_subs.empty());
    EXPECT_TRUE(face.local_qabls.empty());
    EXPECT_TRUE(face.local_tokens.empty());
    EXPECT_EQ(face.remote_subs.size(), 1u);
    EXPECT_EQ(face.remote_qabls.size(), 1u);
    EXPECT_EQ(face.remote_tokens.size(), 1u);

    // A slot of another type is logged and left alone.
    std::unique_ptr<hat::HatFace>* slot = up->state()->hats.get(kNorth);
    std::unique_ptr<hat::HatFace> own = std::exchange(*slot, std::make_unique<testing::FloodFace>());
    hat.close_face(ctx);
    *slot = std::move(own);
  });
  EXPECT_TRUE(logged(capture, log::Level::error, "Error downcasting face hat in close_face!"));
}

// ---------------------------------------------------------------------------------------------
// Subscribers and data routes

TEST(ClientHat, SubscribersGoUpstreamOncePerKeyUnderNodeChosenIds) {
  auto node = client_node();
  ASSERT_TRUE(node);
  auto up = upstream(*node);
  ASSERT_TRUE(up);
  TestNode::Session s1 = node->session();
  TestNode::Session s2 = node->session();
  session_declare(s1, message::DeclareSubscriber{5, message::WireExpr::from_key("a/b")});
  session_declare(s2, message::DeclareSubscriber{9, message::WireExpr::from_key("a/b")});
  auto sent = up->sent();
  auto subs = declared<message::DeclareSubscriber>(sent);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].id, 1u);
  EXPECT_EQ(key_of(sent, subs[0].wire_expr), "a/b");

  session_declare(s1, message::UndeclareSubscriber{5, message::WireExpr::empty()});
  EXPECT_TRUE(declared<message::UndeclareSubscriber>(up->sent()).empty()) << "s2 still subscribes";
  session_declare(s2, message::UndeclareSubscriber{9, message::WireExpr::empty()});
  auto undeclared = declared<message::UndeclareSubscriber>(up->sent());
  ASSERT_EQ(undeclared.size(), 1u);
  EXPECT_EQ(undeclared[0].id, 1u);
  EXPECT_TRUE(undeclared[0].ext_wire_expr.is_empty());

  session_declare(s1, message::DeclareSubscriber{6, message::WireExpr::from_key("a/b")});
  subs = declared<message::DeclareSubscriber>(up->sent());
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[1].id, 2u) << "a new declaration takes a new id";

  // Without information nothing is sent or recorded; unpropagating an undeclared key sends
  // nothing.
  auto res = testing::register_resource(*node->tables(), "x/y");
  const std::size_t before = up->sent().size();
  with_context(*node, s1.face->state, [&](Tables& t, DispatchContext& ctx) {
    client::Hat& hat = client_of(t);
    hat.propagate_subscriber(ctx, res, std::nullopt);
    EXPECT_FALSE(hat.face_hat(*up->state()).local_subs.contains(res));
    hat.unpropagate_subscriber(ctx, res);
    EXPECT_TRUE(ctx.sink.empty());
  });
  EXPECT_EQ(up->sent().size(), before);
}

TEST(ClientHat, UpstreamSubscriberBookkeeping) {
  auto node = client_node();
  ASSERT_TRUE(node);
  auto up = upstream(*node);
  ASSERT_TRUE(up);
  auto ab = testing::register_resource(*node->tables(), "a/b");
  auto cd = testing::register_resource(*node->tables(), "c/d");
  DebugLogs debug_logs("qurel::net::routing::hat::client::pubsub");
  log::CaptureSink capture;
  with_context(*node, up->state(), [&](Tables& t, DispatchContext& ctx) {
    client::Hat& hat = client_of(t);
    hat.register_subscriber(ctx, 1, ab, 0, {});
    hat.register_subscriber(ctx, 2, ab, 0, {});
    EXPECT_TRUE(hat.remote_subscribers_of(t.data, ab));
    EXPECT_EQ(hat.unregister_subscriber(ctx, 1, nullptr, 0), nullptr);
    EXPECT_TRUE(logged(capture, log::Level::debug, "Duplicated subscriber id=1 res=a/b"));
    EXPECT_TRUE(hat.remote_subscribers_of(t.data, ab));
    EXPECT_EQ(hat.unregister_subscriber(ctx, 2, nullptr, 0), ab);
    EXPECT_FALSE(hat.remote_subscribers_of(t.data, ab));
    EXPECT_EQ(hat.unregister_subscriber(ctx, 2, nullptr, 0), nullptr);
    EXPECT_TRUE(logged(capture, log::Level::error, "Unknown subscriber id=2"));

    hat.register_subscriber(ctx, 3, ab, 0, {});
    hat.register_subscriber(ctx, 4, cd, 0, {});
    EXPECT_EQ(hat.remote_subscribers(t.data).size(), 2u);
    EXPECT_EQ(hat.sourced_subscribers(t.data).at(ab).routers, std::vector{up->state()->qid});
    EXPECT_EQ(hat.unregister_face_subscribers(ctx), (ResourceSet{ab, cd}));
    EXPECT_TRUE(hat.face_hat(*up->state()).remote_subs.empty());
    EXPECT_FALSE(hat.remote_subscribers_of(t.data, cd));
    EXPECT_TRUE(hat.sourced_publishers(t.data).empty());
  });
}

// A route computed as the data path does, under the read lock.
SharedDataRoute data_route(TestNode& node, const Region& src_region, std::string_view key) {
  auto t = node.tables()->tables.read(kTablesLockPoisoned);
  RoutingExpr expr(t->data.root_res, key);
  return client_of(*t).compute_data_route(t->data, src_region, expr, 0);
}

TEST(ClientHat, DataRoutes) {
  auto node = client_node();
  ASSERT_TRUE(node);
  auto up = upstream(*node);
  ASSERT_TRUE(up);
  auto declared_key = testing::register_resource(*node->tables(), "s/1");
  auto finalized = testing::register_resource(*node->tables(), "f/1");
  // o/1 is in the tree without a finalized interest.
  testing::register_resource(*node->tables(), "o/1");
  with_context(*node, up->state(), [&](Tables& t, DispatchContext& ctx) {
    client::Hat& hat = client_of(t);
    hat.register_subscriber(ctx, 1, declared_key, 0, {});
    // An interest in subscribers on f/1 (and on s/1) that upstream finalized.
    for (const auto& res : {finalized, declared_key}) {
      res->face_ctxs.get_or_insert_with(up->state()->id, [&] { return std::make_shared<FaceContext>(up->state()); });
      InterestState state{up->state()->id, InterestOptions::subscribers(), res, false};
      state.set_finalized();
    }
  });
  std::optional<DebugLogs> debug_logs(std::in_place, "qurel::net::routing::hat::client::pubsub");
  struct Row {
    const char* name;
    Region src;
    const char* key;
    bool to_upstream;
    const char* logged;
  };
  const Row rows[] = {
      {"a key upstream declared", kLocal, "s/1", true, "dst.has_subscriber=true"},
      {"finalized, no subscriber", kLocal, "f/1", false, nullptr},
      {"not finalized", kLocal, "o/1", true, "dst.has_unfinalized_subscriber_interest=true"},
      {"no resource of the tree", kLocal, "n/1", true, "dst.has_unfinalized_subscriber_interest=true"},
      {"from North", kNorth, "s/1", false, nullptr},
      {"invalid key expression", kLocal, "a//b", false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log::CaptureSink capture;
    SharedDataRoute route = data_route(*node, row.src, row.key);
    ASSERT_TRUE(route);
    if (!row.to_upstream) {
      EXPECT_TRUE(route->empty());
      continue;
    }
    ASSERT_EQ(route->size(), 1u);
    EXPECT_EQ((*route)[0].dst_face, up->state());
    EXPECT_EQ((*route)[0].node_id, 0u);
    EXPECT_TRUE(logged(capture, log::Level::debug, row.logged));
  }
  debug_logs.reset();

  // A key the face knows by an id is sent as that id without suffix.
  ASSERT_TRUE(
      up->inject(declare_of(message::DeclareKeyExpr{.id = 7, .wire_expr = message::WireExpr::from_key("s/1")})));
  SharedDataRoute route = data_route(*node, kLocal, "s/1");
  ASSERT_EQ(route->size(), 1u);
  EXPECT_EQ((*route)[0].wire_expr.scope(), 7u);
  EXPECT_FALSE((*route)[0].wire_expr.has_suffix());
}

// ---------------------------------------------------------------------------------------------
// Interests

std::vector<message::Declare> declares_to(const TestNode::Session& session) {
  std::vector<message::Declare> out;
  for (const auto& routed : session.primitives->declares()) out.push_back(routed.msg);
  return out;
}

std::vector<message::InterestId> declare_finals_to(const TestNode::Session& session) {
  std::vector<message::InterestId> out;
  for (const auto& decl : declares_to(session)) {
    if (std::holds_alternative<message::DeclareFinal>(decl.body)) out.push_back(decl.interest_id.value_or(0));
  }
  return out;
}

TEST(ClientHat, CurrentInterestWithoutUpstreamIsResolvedAtOnce) {
  auto node = client_node();
  ASSERT_TRUE(node);
  TestNode::Session session = node->session();
  log::set_filter("info,qurel::net::routing::hat::client::interests=debug");
  log::CaptureSink capture;
  message::Interest msg = interest(4, InterestMode::Current, InterestOptions::tokens(), "a/**");
  session.face->send_interest(msg);
  log::reload_filter_from_env();
  EXPECT_TRUE(logged(capture, log::Level::debug, "Client region is empty"));
  EXPECT_TRUE(logged(capture, log::Level::debug, "return=ResolvedCurrentInterest"));
  EXPECT_EQ(declare_finals_to(session), std::vector<message::InterestId>{4});
}

TEST(ClientHat, InterestsAreForwardedAndTheUpstreamAnswersLedBack) {
  auto node = client_node("{mode: 'client', id: 'c1', routing: {interests: {timeout: 60000}}}");
  ASSERT_TRUE(node);
  auto up = upstream(*node);
  ASSERT_TRUE(up);
  struct Row {
    InterestMode mode;
    bool pending;
    bool local_entry;
    bool finalized_at_once;
  };
  const Row rows[] = {
      {InterestMode::Current, true, false, false},
      {InterestMode::Future, false, true, true},
      {InterestMode::CurrentFuture, true, true, false},
  };
  message::InterestId requester_id = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{}", row.mode));
    TestNode::Session session = node->session();
    const std::size_t sent_before = up->sent_of<message::Interest>().size();
    message::Interest msg = interest(++requester_id, row.mode, InterestOptions::tokens(), "a/**");
    session.face->send_interest(msg);
    const auto interests = up->sent_of<message::Interest>();
    ASSERT_EQ(interests.size(), sent_before + 1);
    const message::Interest& forwarded = interests.back();
    EXPECT_EQ(forwarded.mode, row.mode);
    EXPECT_EQ(forwarded.options, InterestOptions::tokens());
    {
      EXPECT_EQ(node->tables()->ctrl_lock.lock()->contains(up->state()->id, forwarded.id), row.pending);
      auto t = node->tables()->tables.read(kTablesLockPoisoned);
      EXPECT_EQ(up->state()->local_interests.contains(forwarded.id), row.local_entry);
      if (row.local_entry) {
        EXPECT_EQ(up->state()->local_interests.at(forwarded.id).finalized, row.finalized_at_once);
      }
    }
    EXPECT_TRUE(declare_finals_to(session).empty()) << "nothing is answered before upstream answers";
    if (!row.pending) continue;

    // Current tokens answering the pending id are led back to the requester, every time.
    for (message::EntityId token : {50u, 51u}) {
      ASSERT_TRUE(
          up->inject(declare_of(message::DeclareToken{token, message::WireExpr::from_key("a/t")}, forwarded.id)));
    }
    const auto answers = declares_to(session);
    EXPECT_EQ(std::ranges::count_if(answers,
                                    [&](const message::Declare& d) {
                                      return d.interest_id == requester_id &&
                                             std::holds_alternative<message::DeclareToken>(d.body);
                                    }),
              2);
    ASSERT_TRUE(up->inject(declare_of(message::DeclareFinal{}, forwarded.id)));
    EXPECT_EQ(declare_finals_to(session), std::vector<message::InterestId>{requester_id});
    {
      EXPECT_FALSE(node->tables()->ctrl_lock.lock()->contains(up->state()->id, forwarded.id));
      auto t = node->tables()->tables.read(kTablesLockPoisoned);
      if (row.local_entry) {
        EXPECT_TRUE(up->state()->local_interests.at(forwarded.id).finalized);
      }
    }
    // A second DeclareFinal for the id leads nowhere.
    ASSERT_TRUE(up->inject(declare_of(message::DeclareFinal{}, forwarded.id)));
    EXPECT_EQ(declare_finals_to(session), std::vector<message::InterestId>{requester_id});
  }
}

TEST(ClientHat, UnansweredCurrentInterestIsFinalizedByTheTimeout) {
  auto node = client_node("{mode: 'client', id: 'c1', routing: {interests: {timeout: 200}}}");
  ASSERT_TRUE(node);
  auto up = upstream(*node);
  ASSERT_TRUE(up);
  TestNode::Session session = node->session();
  std::promise<message::InterestId> finalized;
  auto once = std::make_shared<std::once_flag>();
  session.primitives->set_on_send([&finalized, once](const testing::RecordingEPrimitives::Sent& sent) {
    const auto* routed = std::get_if<RoutingContext<message::Declare>>(&sent);
    if (routed && std::holds_alternative<message::DeclareFinal>(routed->msg.body)) {
      std::call_once(*once, [&] { finalized.set_value(routed->msg.interest_id.value_or(0)); });
    }
  });
  message::Interest msg = interest(3, InterestMode::Current, InterestOptions::tokens(), "a/b");
  session.face->send_interest(msg);
  EXPECT_EQ(finalized.get_future().get(), 3u);
  EXPECT_TRUE(node->tables()->ctrl_lock.lock()->empty(up->state()->id));
}

TEST(ClientHat, AnswersToAReplayedInterestAndToUnknownIds) {
  auto node = client_node();
  ASSERT_TRUE(node);
  TestNode::Session session = node->session();
  message::Interest msg = interest(2, InterestMode::Future, InterestOptions::tokens(), "a/**");
  session.face->send_interest(msg);
  auto up = upstream(*node);
  ASSERT_TRUE(up);
  const auto replayed = up->sent_of<message::Interest>();
  ASSERT_EQ(replayed.size(), 1u);
  const message::InterestId id = replayed[0].id;

  log::CaptureSink capture;
  with_context(*node, up->state(), [&](Tables& t, DispatchContext& ctx) {
    client::Hat& hat = client_of(t);
    auto res = Resource::make_resource(t, t.data.root_res, "a/t");
    EXPECT_TRUE(
        std::holds_alternative<RouteCurrentDeclareResult::NoBreadcrumb>(hat.route_current_token(ctx, id, res).value));
    EXPECT_EQ(hat.route_declare_final(ctx, id), std::nullopt);
    EXPECT_TRUE(up->state()->local_interests.at(id).finalized);
    EXPECT_FALSE(logged(capture, log::Level::error, "Unknown interest"));

    EXPECT_TRUE(std::holds_alternative<RouteCurrentDeclareResult::Noop>(hat.route_current_token(ctx, 99, res).value));
    EXPECT_TRUE(logged(capture, log::Level::error, "Unknown interest"));
    EXPECT_EQ(hat.route_declare_final(ctx, 99), std::nullopt);
    EXPECT_TRUE(hat.remote_interests(t.data).empty());
  });
}

TEST(ClientHat, PendingInterestStillSharedIsABugAndNotFinalized) {
  auto node = client_node("{mode: 'client', id: 'c1', routing: {interests: {timeout: 60000}}}");
  ASSERT_TRUE(node);
  auto up = upstream(*node);
  ASSERT_TRUE(up);
  TestNode::Session session = node->session();
  message::Interest msg = interest(6, InterestMode::Current, InterestOptions::tokens(), "a/**");
  session.face->send_interest(msg);
  const message::InterestId id = up->sent_of<message::Interest>().at(0).id;
  log::CaptureSink capture;
  with_context(*node, up->state(), [&](Tables& t, DispatchContext& ctx) {
    // Another pending entry holds a share of the same interest.
    PendingCurrentInterest* pending = ctx.interests.find(up->state()->id, id);
    ASSERT_NE(pending, nullptr);
    pending->interest->add_share();
    EXPECT_EQ(client_of(t).route_declare_final(ctx, id), std::nullopt);
    EXPECT_FALSE(ctx.interests.contains(up->state()->id, id));
  });
  EXPECT_TRUE(logged(capture, log::Level::error, "Pending current interest with strong count > 1"));
  EXPECT_TRUE(declare_finals_to(session).empty());
}

TEST(ClientHat, WithdrawnInterestRemovesEveryEqualForwardedEntry) {
  auto node = client_node();
  ASSERT_TRUE(node);
  auto up = upstream(*node);
  ASSERT_TRUE(up);
  TestNode::Session s1 = node->session();
  TestNode::Session s2 = node->session();
  // Two equal interests (from two sessions) and one on another key, all with a future part.
  message::Interest a = interest(1, InterestMode::Future, InterestOptions::subscribers(), "a/**");
  message::Interest b = interest(1, InterestMode::Future, InterestOptions::subscribers(), "a/**");
  message::Interest other = interest(2, InterestMode::Future, InterestOptions::subscribers(), "b/**");
  s1.face->send_interest(a);
  s2.face->send_interest(b);
  s1.face->send_interest(other);
  const auto forwarded = up->sent_of<message::Interest>();
  ASSERT_EQ(forwarded.size(), 3u);

  message::Interest final_msg = interest(1, InterestMode::Final, InterestOptions{});
  s1.face->send_interest(final_msg);
  std::vector<message::InterestId> finals;
  for (const auto& msg : up->sent_of<message::Interest>()) {
    if (msg.mode == InterestMode::Final) {
      finals.push_back(msg.id);
      EXPECT_EQ(msg.options, InterestOptions::subscribers());
      EXPECT_FALSE(msg.wire_expr);
    }
  }
  std::ranges::sort(finals);
  EXPECT_EQ(finals, (std::vector{forwarded[0].id, forwarded[1].id}));
  auto t = node->tables()->tables.read(kTablesLockPoisoned);
  EXPECT_EQ(up->state()->local_interests.size(), 1u);
  EXPECT_TRUE(up->state()->local_interests.contains(forwarded[2].id));
}

TEST(ClientHatDeathTest, SouthOnlyOperationStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto node = client_node();
  ASSERT_TRUE(node);
  TestNode::Session session = node->session();
  // Other threads run (the node's delivery thread, the pools): fork only a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(with_context(*node, session.face->state,
                            [&](Tables& t, DispatchContext& ctx) {
                              client_of(t).send_declare_final(ctx, 1, Remote(session.face->state));
                            }),
               "internal error: entered unreachable code: south-bound client hat");
}

// ---------------------------------------------------------------------------------------------
// Queryables and query routes

SharedQueryRoute query_route(TestNode& node, const Region& src_region, std::string_view key) {
  auto t = node.tables()->tables.read(kTablesLockPoisoned);
  RoutingExpr expr(t->data.root_res, key);
  return client_of(*t).compute_query_route(t->data, src_region, expr, 0);
}

TEST(ClientHat, QueryRoutes) {
  auto node = client_node();
  ASSERT_TRUE(node);
  auto up = upstream(*node);
  ASSERT_TRUE(up);
  auto wide = testing::register_resource(*node->tables(), "a/**");
  testing::register_resource(*node->tables(), "a/b");
  auto other = testing::register_resource(*node->tables(), "c/*");
  auto other_key = testing::register_resource(*node->tables(), "c/d");
  auto empty_key = testing::register_resource(*node->tables(), "e/1");
  with_context(*node, up->state(), [&](Tables& t, DispatchContext& ctx) {
    client::Hat& hat = client_of(t);
    hat.register_queryable(ctx, 1, wide, 0, {true, 0});
    hat.register_queryable(ctx, 2, other, 0, {true, 0});
    // Queryable interests upstream finalized on c/d and on e/1.
    for (const auto& res : {other_key, empty_key}) {
      res->face_ctxs.get_or_insert_with(up->state()->id, [&] { return std::make_shared<FaceContext>(up->state()); });
      InterestState state{up->state()->id, InterestOptions::queryables(), res, false};
      state.set_finalized();
    }
  });

  // Upstream declared a/** (includes a/b): the informed target first, then the bare one.
  SharedQueryRoute route = query_route(*node, kLocal, "a/b");
  ASSERT_EQ(route->size(), 2u);
  EXPECT_EQ((*route)[0].dir.dst_face, up->state());
  ASSERT_TRUE((*route)[0].info);
  EXPECT_EQ((*route)[0].info->distance, 1u);
  EXPECT_TRUE((*route)[0].info->complete);
  EXPECT_EQ((*route)[1].dir.dst_face, up->state());
  EXPECT_FALSE((*route)[1].info);

  // With the finalized mark only the informed target; a match that only intersects is not
  // complete.
  route = query_route(*node, kLocal, "c/d");
  ASSERT_EQ(route->size(), 1u);
  ASSERT_TRUE((*route)[0].info);
  EXPECT_TRUE((*route)[0].info->complete);
  route = query_route(*node, kLocal, "c/**");
  ASSERT_EQ(route->size(), 2u);
  EXPECT_FALSE((*route)[0].info->complete);
  // With the mark and no matching queryable: empty.
  EXPECT_TRUE(query_route(*node, kLocal, "e/1")->empty());
  // From North: nothing from this strategy.
  EXPECT_TRUE(query_route(*node, kNorth, "a/b")->empty());
  // An invalid expression: the one shared empty route.
  SharedQueryRoute invalid = query_route(*node, kLocal, "a//b");
  EXPECT_TRUE(invalid->empty());
  EXPECT_EQ(invalid, query_route(*node, kLocal, "x//y"));
  {
    auto t = node->tables()->tables.read(kTablesLockPoisoned);
    EXPECT_TRUE(client_of(*t).sourced_queriers(t->data).empty());
  }
}

TEST(ClientHat, QueryablePropagationDeclaresAgainOnlyWhenTheInformationChanges) {
  auto node = client_node();
  ASSERT_TRUE(node);
  auto up = upstream(*node);
  ASSERT_TRUE(up);
  TestNode::Session session = node->session();
  auto res = testing::register_resource(*node->tables(), "q/1");
  with_context(*node, session.face->state, [&](Tables& t, DispatchContext& ctx) {
    client::Hat& hat = client_of(t);
    hat.propagate_queryable(ctx, res, QueryableInfoType{true, 1});
    hat.propagate_queryable(ctx, res, QueryableInfoType{true, 1});
    hat.propagate_queryable(ctx, res, QueryableInfoType{false, 2});
    hat.propagate_queryable(ctx, res, std::nullopt);
    std::vector<message::DeclareQueryable> sent;
    for (const auto& pending : ctx.sink.pending()) {
      if (const auto* q = std::get_if<message::DeclareQueryable>(&pending.decl.msg.body)) sent.push_back(*q);
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].id, sent[1].id);
    EXPECT_EQ(sent[0].ext_info, (QueryableInfoType{true, 1}));
    EXPECT_EQ(sent[1].ext_info, (QueryableInfoType{false, 2}));
    hat.unpropagate_queryable(ctx, res);
    const auto& last = ctx.sink.pending().back().decl.msg.body;
    ASSERT_TRUE(std::holds_alternative<message::UndeclareQueryable>(last));
    EXPECT_EQ(std::get<message::UndeclareQueryable>(last).id, sent[0].id);
  });
}

TEST(ClientHat, UnregisterQueryableKeepsTheMergeOfWhatTheFaceStillDeclares) {
  auto node = client_node();
  ASSERT_TRUE(node);
  auto up = upstream(*node);
  ASSERT_TRUE(up);
  auto res = testing::register_resource(*node->tables(), "q/1");
  auto moved = testing::register_resource(*node->tables(), "q/2");
  DebugLogs debug_logs("qurel::net::routing::hat::client::queries");
  log::CaptureSink capture;
  auto result_name = [](const UnregisterEntityResult& r) {
    return r.debug_string().substr(0, r.debug_string().find(' '));
  };
  with_context(*node, up->state(), [&](Tables& t, DispatchContext& ctx) {
    client::Hat& hat = client_of(t);
    auto info = [&] { return res->face_ctxs.get(up->state()->id)->get()->queryable; };

    // Different information: undeclaring the weaker one leaves the stronger.
    hat.register_queryable(ctx, 1, res, 0, {true, 2});
    hat.register_queryable(ctx, 2, res, 0, {false, 1});
    EXPECT_EQ(info(), (QueryableInfoType{true, 2}));
    EXPECT_EQ(result_name(hat.unregister_queryable(ctx, 2, res, 0)), "Noop");
    EXPECT_EQ(info(), (QueryableInfoType{true, 2}));
    UnregisterEntityResult last = hat.unregister_queryable(ctx, 1, res, 0);
    ASSERT_TRUE(std::holds_alternative<UnregisterEntityResult::LastUnregistered>(last.value));
    EXPECT_EQ(std::get<UnregisterEntityResult::LastUnregistered>(last.value).res, res);
    EXPECT_EQ(info(), std::nullopt);

    // A remaining declaration that changes the merge: InfoUpdate.
    hat.register_queryable(ctx, 1, res, 0, {false, 3});
    hat.register_queryable(ctx, 2, res, 0, {true, 5});
    EXPECT_EQ(result_name(hat.unregister_queryable(ctx, 2, res, 0)), "InfoUpdate");
    EXPECT_EQ(info(), (QueryableInfoType{false, 3}));
    EXPECT_EQ(result_name(hat.unregister_queryable(ctx, 1, res, 0)), "LastUnregistered");

    // Identical declarations: "Duplicate", then the last one.
    hat.register_queryable(ctx, 1, res, 0, {true, 1});
    hat.register_queryable(ctx, 2, res, 0, {true, 1});
    EXPECT_EQ(result_name(hat.unregister_queryable(ctx, 1, res, 0)), "Noop");
    EXPECT_TRUE(logged(capture, log::Level::debug, "Duplicate"));
    EXPECT_EQ(result_name(hat.unregister_queryable(ctx, 2, res, 0)), "LastUnregistered");
    EXPECT_EQ(result_name(hat.unregister_queryable(ctx, 2, res, 0)), "Noop");
    EXPECT_TRUE(logged(capture, log::Level::error, "Unknown id"));

    // An id declared again on another resource keeps its resource; only the information changes.
    hat.register_queryable(ctx, 3, res, 0, {false, 4});
    hat.register_queryable(ctx, 3, moved, 0, {true, 7});
    EXPECT_EQ(hat.face_hat(*up->state()).remote_qabls.at(3).first, res);
    EXPECT_EQ(info(), (QueryableInfoType{true, 7}));
    EXPECT_EQ(moved->face_ctxs.get(up->state()->id)->get()->queryable, std::nullopt);
    EXPECT_EQ(hat.remote_queryables_of(t.data, res), (QueryableInfoType{true, 7}));
    EXPECT_EQ(hat.remote_queryables(t.data).size(), 1u);
    EXPECT_EQ(hat.unregister_face_queryables(ctx), ResourceSet{res});
    EXPECT_EQ(info(), std::nullopt);
  });
}

// ---------------------------------------------------------------------------------------------
// Liveliness tokens

TEST(ClientHat, SessionTokensGoUpstreamOncePerKeyAndUpstreamTokensNeverGoBack) {
  auto node = client_node();
  ASSERT_TRUE(node);
  TestNode::Session s1 = node->session();
  TestNode::Session s2 = node->session();
  log::set_filter("info,qurel::net::routing::hat::client::token=debug");
  {
    // Without an upstream face nothing is sent and nothing logged but the spans.
    log::CaptureSink capture;
    session_declare(s1, message::DeclareToken{1, message::WireExpr::from_key("t/1")});
    std::size_t lines = 0;
    for (const auto& line : capture.lines()) {
      if (line.target != "qurel::net::routing::hat::client::token") continue;
      ++lines;
      EXPECT_TRUE(line.text.find("propagate_token{") != std::string::npos) << line.text;
    }
    EXPECT_GT(lines, 0u);
  }
  log::reload_filter_from_env();
  auto up = upstream(*node);
  ASSERT_TRUE(up);
  EXPECT_EQ(declared<message::DeclareToken>(up->sent()).size(), 1u) << "declared by the replay";
  session_declare(s2, message::DeclareToken{1, message::WireExpr::from_key("t/1")});
  session_declare(s2, message::DeclareToken{2, message::WireExpr::from_key("t/2")});
  auto tokens = declared<message::DeclareToken>(up->sent());
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(key_of(up->sent(), tokens[1].wire_expr), "t/2");

  // A token upstream declares is recorded and not declared back.
  ASSERT_TRUE(up->inject(declare_of(message::DeclareToken{8, message::WireExpr::from_key("u/1")})));
  EXPECT_EQ(declared<message::DeclareToken>(up->sent()).size(), 2u);
  auto t = node->tables()->tables.read(kTablesLockPoisoned);
  client::Hat& hat = client_of(*t);
  const ResourceSet all = hat.remote_tokens(t->data);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ((*all.begin())->expr(), "u/1");
  EXPECT_EQ(hat.remote_tokens_matching(t->data, nullptr), all);
  EXPECT_EQ(hat.sourced_tokens(t->data).at(*all.begin()).routers, std::vector{up->state()->qid});
}

TEST(ClientHat, UpstreamTokenBookkeeping) {
  auto node = client_node();
  ASSERT_TRUE(node);
  auto up = upstream(*node);
  ASSERT_TRUE(up);
  auto res = testing::register_resource(*node->tables(), "t/1");
  auto never = testing::register_resource(*node->tables(), "t/9");
  DebugLogs debug_logs("qurel::net::routing::hat::client::token");
  log::CaptureSink capture;
  with_context(*node, up->state(), [&](Tables& t, DispatchContext& ctx) {
    client::Hat& hat = client_of(t);
    hat.register_token(ctx, 1, res, 0);
    hat.register_token(ctx, 2, res, 0);
    EXPECT_EQ(hat.unregister_token(ctx, 1, res, 0), nullptr);
    EXPECT_TRUE(logged(capture, log::Level::debug, "Duplicated token id=1 res=t/1"));
    EXPECT_TRUE(hat.remote_tokens_of(t.data, res));
    EXPECT_EQ(hat.unregister_token(ctx, 2, res, 0), res);
    EXPECT_FALSE(hat.remote_tokens_of(t.data, res));
    EXPECT_EQ(hat.unregister_token(ctx, 2, res, 0), nullptr);
    EXPECT_TRUE(logged(capture, log::Level::error, "Unknown token id=2"));
    hat.unpropagate_token(ctx, never);
    EXPECT_TRUE(ctx.sink.empty());
    hat.register_token(ctx, 3, res, 0);
    EXPECT_EQ(hat.unregister_face_tokens(ctx), ResourceSet{res});
    EXPECT_FALSE(hat.remote_tokens_of(t.data, res));
  });
}

}  // namespace
}  // namespace qurel::net::routing::hat::client_tests
