// The peer strategy's start-up, faces, link-state messages, fixed answers and the initial
// interest between two North peers.
#include <qurel/log/log.hpp>
#include <qurel/message/response.hpp>
#include <qurel/net/protocol/linkstate.hpp>
#include <qurel/net/routing/internal/data.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/testing/in_process_link.hpp>
#include <qurel/net/testing/recording_e_primitives.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "peer_fixture.hpp"
#include "pushes_under_lock.hpp"

namespace qurel::net::routing::hat::peer_test::base {
namespace {

// ---- init

struct InitRow {
  const char* name = "";
  std::string extra = {};
  bool south_peer_config = false;
  Region region = kNorth;
  std::optional<std::string> error = std::nullopt;
  // Expectations once started.
  bool warns = false;
  bool has_graph = true;
  bool gateways_present = false;
};

TEST(PeerHatInit, ChoosesItsStateFromTheGossipSettings) {
  const std::vector<InitRow> rows = {
      {.name = "client as target",
       .extra = "scouting: {gossip: {target: ['router', 'client']}}",
       .error = "\"client\" is not allowed as gossip target"},
      {.name = "gossip disabled in North",
       .extra = "scouting: {gossip: {enabled: false}}",
       .warns = true,
       .has_graph = false},
      {.name = "gossip disabled in a South peer region",
       .extra = "scouting: {gossip: {enabled: false}}",
       .south_peer_config = true,
       .region = kSouthPeer,
       .gateways_present = true},
      {.name = "multi-hop North", .extra = "scouting: {gossip: {multihop: true}}", .gateways_present = true},
      {.name = "one-hop North (defaults)", .extra = ""},
  };
  for (const InitRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto node = peer_node(peer_config("a1", row.south_peer_config, row.extra), nullptr, /*skip_init=*/true);
    ASSERT_TRUE(node);
    log::set_filter("info");
    log::CaptureSink capture;
    auto t = node->tables()->tables.write(kTablesLockPoisoned);
    peer::Hat& hat = peer_of(*t, row.region);
    QResult<void> started = hat.init(t->data, node->runtime());
    if (row.error) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message(), *row.error);
      EXPECT_FALSE(hat.started());
      continue;
    }
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(hat.started());
    EXPECT_EQ(hat.region(), row.region);
    EXPECT_EQ(logged(capture, kPeerTarget, log::Level::warn,
                     "Gossip is disabled: cannot de-duplicate data traversing region gateways"),
              row.warns);
    // The graph holds this node from the start.
    EXPECT_EQ(hat.info().find(fmt::format("{}", node->qid())) != std::string::npos, row.has_graph) << hat.info();
    if (!row.has_graph) {
      EXPECT_EQ(hat.info(), "graph {}");
    }
    std::optional<std::vector<QurelIdProto>> gateways = hat.gateways(t->data);
    EXPECT_EQ(gateways.has_value(), row.gateways_present);
    EXPECT_EQ(logged(capture, "qurel::bug", log::Level::error, "Invalid peer hat"), !row.gateways_present);
    // gateways_of: absent for a node the graph lacks (or without a graph of links).
    EXPECT_FALSE(hat.gateways_of(t->data, qid("ee")));
    EXPECT_EQ(hat.gateways_of(t->data, node->qid()).has_value(), row.gateways_present);
    if (row.region == kSouthPeer) {
      // A South peer region's own node is its gateway.
      EXPECT_EQ(gateways, std::optional(std::vector<QurelIdProto>{node->qid()}));
    }
  }
}

TEST(PeerHatInit, TargetUnsetIsRoutersAndPeersAndASecondInitStops) {
  auto node = peer_node(peer_config("a1", false, "scouting: {gossip: {multihop: true}}"));
  ASSERT_TRUE(node);
  auto t = node->tables()->tables.write(kTablesLockPoisoned);
  peer::Hat& hat = peer_of(*t);
  EXPECT_TRUE(hat.started());
  // Other threads run (the node's delivery thread, the pools): fork only a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)hat.init(t->data, node->runtime()), "internal error: entered unreachable code");
}

// ---- fixed answers and owned faces

TEST(PeerHat, FixedAnswersAndOwnedFaces) {
  auto node = peer_node(peer_config("a1", true));
  ASSERT_TRUE(node);
  auto north_n = scripted(*node, kNorth, Bound::North, "b1");
  auto north_s = scripted(*node, kNorth, Bound::South, "b2");
  auto south_peer = scripted(*node, kSouthPeer, Bound::South, "b3");
  auto client = scripted(*node, kSouthClient, Bound::South, "c1", WhatAmI::Client);
  ASSERT_TRUE(north_n && north_s && south_peer && client);
  auto session = node->session();
  with_context_delivered(*node, session.face->state, [&](Tables& t, DispatchContext& ctx) {
    peer::Hat& north = peer_of(t);
    peer::Hat& south = peer_of(t, kSouthPeer);
    for (peer::Hat* hat : {&north, &south}) {
      for (const auto& face : {north_n->state(), south_peer->state()}) {
        for (NodeId context : {NodeId{0}, NodeId{7}, NodeId{65535}}) {
          EXPECT_EQ(hat->map_routing_context(t.data, *face, context), 0);
          EXPECT_EQ(hat->remote_node_id_to_qid(*face, context), face->qid);
        }
      }
      EXPECT_EQ(hat->mode(), WhatAmI::Peer);
      EXPECT_FALSE(hat->route_successor(node->qid(), qid("b1")));
      EXPECT_TRUE(hat->route_successors().empty());
      EXPECT_TRUE(hat->links_info().empty());
      QResult<void> local = hat->new_local_face(ctx, node->tables());
      ASSERT_FALSE(local);
      EXPECT_EQ(local.error().message(), "Local sessions should not be bound to peer hats");
    }
    // Gossip form: the North faces, whatever their bound; link-state form: its region's.
    auto ids = [&](const peer::Hat& hat) {
      std::vector<FaceId> out;
      for (const auto& face : hat.owned_faces(t.data)) out.push_back(face->id);
      return out;
    };
    EXPECT_EQ(ids(north), (std::vector<FaceId>{north_n->state()->id, north_s->state()->id}));
    EXPECT_EQ(ids(south), (std::vector<FaceId>{south_peer->state()->id}));
    EXPECT_FALSE(north.owns(*client->state()));
    EXPECT_TRUE(south.owns(*south_peer->state()));
    EXPECT_FALSE(south.owns(*north_n->state()));
    peer::Hat unstarted(kNorth);
    // Other threads run (the node's delivery thread, the pools): fork only a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)unstarted.owned_faces(t.data), "internal error: entered unreachable code");
    EXPECT_FALSE(unstarted.gateways(t.data));
    EXPECT_FALSE(unstarted.gateways_of(t.data, qid("b1")));
  });
}

// ---- new faces

TEST(PeerHatNewFace, NorthPeerGetsTheInitialInterestTheReplayThenDeclareFinal) {
  auto node = peer_node(peer_config("a1"));
  ASSERT_TRUE(node);
  auto session = node->session();
  session_declare(session, message::DeclareSubscriber{1, key("a/b")});
  session_declare(session, message::DeclareToken{2, key("t/1")});
  auto peer = scripted(*node, kNorth, Bound::North, "b1");
  ASSERT_TRUE(peer);
  {
    auto t = node->tables()->tables.read(kTablesLockPoisoned);
    const auto& interests = peer->state()->local_interests;
    ASSERT_TRUE(interests.contains(0));
    EXPECT_EQ(interests.at(0).options, InterestOptions::all());
    EXPECT_EQ(interests.at(0).res, nullptr);
    EXPECT_FALSE(interests.at(0).finalized);
  }
  const auto sent = peer->sent();
  ASSERT_FALSE(sent.empty());
  // The declarations under the initial interest, then its DeclareFinal last.
  EXPECT_EQ(declared<message::DeclareSubscriber>(*peer).size(), 1u);
  EXPECT_EQ(declared<message::DeclareToken>(*peer).size(), 1u);
  const auto* last = std::get_if<message::Declare>(&sent.back().body);
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(std::holds_alternative<message::DeclareFinal>(last->body));
  EXPECT_EQ(last->interest_id, std::optional<message::InterestId>(0));
}

// The replay declares key ids toward the new face: pushed under the tables lock, one full queue
// would stall the node's whole routing.
TEST(PeerHatNewFace, ReplayedKeyIdsArePushedWithTheTablesLockReleasedBeforeTheirUse) {
  auto node = peer_node(peer_config("a1"));
  ASSERT_TRUE(node);
  auto session = node->session();
  session_declare(session, message::DeclareSubscriber{1, key("a/1")});
  session_declare(session, message::DeclareSubscriber{2, key("a/2/*")});
  session_declare(session, message::DeclareToken{3, key("t/1")});
  std::mutex sent_mutex;
  std::vector<message::Declare> sent;  // What the face got, in order (the probe takes the record's place).
  hat::testing_support::PushesUnderLock probe(*node, [&](const message::NetworkMessage& msg) {
    const auto* decl = std::get_if<message::Declare>(&msg.body);
    if (decl == nullptr) return false;
    std::lock_guard<std::mutex> guard(sent_mutex);
    sent.push_back(*decl);
    return std::holds_alternative<message::DeclareKeyExpr>(decl->body);
  });
  auto peer = ScriptedFace::open(
      *node, {.region = kNorth, .bound = Bound::North, .whatami = WhatAmI::Peer, .qid = qid("b1"), .deliver = std::ref(probe)});
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_EQ(probe.pushes(), 3);
  EXPECT_EQ(probe.under_lock(), 0) << "of " << probe.pushes() << " key ids";
  // Each id reaches the face before the first declaration naming it.
  std::lock_guard<std::mutex> guard(sent_mutex);
  EXPECT_EQ(hat::testing_support::expect_ids_declared_before_use(sent), 3);
}

TEST(PeerHatNewFace, SouthBoundFaceGetsTheOtherRegionsInterestsNotTheInitialOne) {
  auto node = peer_node(peer_config("a1"));
  ASSERT_TRUE(node);
  auto session = node->session();
  auto client = scripted(*node, kSouthClient, Bound::South, "c1", WhatAmI::Client);
  ASSERT_TRUE(client);
  message::Interest subs = interest_of(7, InterestMode::CurrentFuture, InterestOptions::subscribers(), "a/**");
  session.face->send_interest(subs);
  message::Interest tokens = interest_of(8, InterestMode::Future, InterestOptions::tokens());
  session.face->send_interest(tokens);
  ASSERT_TRUE(client->inject(interest_of(3, InterestMode::Future, InterestOptions::queryables(), "q/*")));
  auto upstream = scripted(*node, kNorth, Bound::South, "d1", WhatAmI::Router);
  ASSERT_TRUE(upstream);
  std::vector<message::Interest> forwarded = upstream->sent_of<message::Interest>();
  ASSERT_EQ(forwarded.size(), 3u);
  for (std::size_t i = 0; i < forwarded.size(); ++i) {
    EXPECT_EQ(forwarded[i].id, i + 1);
    EXPECT_EQ(forwarded[i].mode, InterestMode::CurrentFuture);
  }
  EXPECT_TRUE(finals(*upstream).empty());
  auto t = node->tables()->tables.read(kTablesLockPoisoned);
  EXPECT_FALSE(upstream->state()->local_interests.contains(0));
  EXPECT_EQ(upstream->state()->local_interests.size(), 3u);
}

TEST(PeerHatNewFace, SouthPeerFaceGetsNoDeclarationReplay) {
  auto node = peer_node(peer_config("a1", true));
  ASSERT_TRUE(node);
  auto session = node->session();
  session_declare(session, message::DeclareSubscriber{1, key("a/b")});
  session_declare(session, message::DeclareQueryable{2, key("q/1"), {true, 0}});
  session_declare(session, message::DeclareToken{3, key("t/1")});
  log::set_filter("info,qurel::net::routing::hat::peer=trace");
  log::CaptureSink capture;
  auto south = scripted(*node, kSouthPeer, Bound::South, "b3");
  log::reload_filter_from_env();
  ASSERT_TRUE(south);
  EXPECT_TRUE(south->sent_of<message::Declare>().empty());
  std::vector<std::pair<log::Level, std::string>> notes;
  for (const auto& line : capture.lines()) {
    if (line.target == kPeerTarget && line.text.find("New south-bound peer remote") != std::string::npos) {
      notes.emplace_back(line.level, line.text);
    }
  }
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].first, log::Level::debug);
  EXPECT_NE(notes[0].second.find("not propagating subscribers"), std::string::npos);
  EXPECT_EQ(notes[1].first, log::Level::debug);
  EXPECT_NE(notes[1].second.find("not propagating queryables"), std::string::npos);
  EXPECT_EQ(notes[2].first, log::Level::trace);
  EXPECT_NE(notes[2].second.find("not propagating tokens"), std::string::npos);
}

// Two regions report a queryable on one key; a new North face is told their merge once.
TEST(PeerHatNewFace, ReplaysTheMergeOfEveryOtherRegionsQueryables) {
  struct Row {
    message::QueryableInfoType local;
    message::QueryableInfoType south;
    message::QueryableInfoType told;
  };
  const std::vector<Row> rows = {
      {{true, 5}, {false, 1}, {true, 5}},
      {{false, 2}, {true, 7}, {true, 7}},
      {{true, 7}, {true, 3}, {true, 3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{}/{} + {}/{}", row.local.complete, row.local.distance, row.south.complete,
                             row.south.distance));
    auto node = peer_node(peer_config("a1"));
    ASSERT_TRUE(node);
    auto session = node->session();
    auto client = scripted(*node, kSouthClient, Bound::South, "c1", WhatAmI::Client);
    ASSERT_TRUE(client);
    session_declare(session, message::DeclareQueryable{1, key("q/1"), row.local});
    face_declare(*client, message::DeclareQueryable{1, key("q/1"), row.south});
    auto peer = scripted(*node, kNorth, Bound::North, "b1");
    ASSERT_TRUE(peer);
    auto told = declared<message::DeclareQueryable>(*peer);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].ext_info, row.told);
  }
}

// ---- the initial interest between two North peers

TEST(PeerHatInitialInterest, LinkedPeersReleaseEachOthersStartUpConnector) {
  auto start_a = std::make_shared<net_protocol::StartConditions>();
  auto start_b = std::make_shared<net_protocol::StartConditions>();
  auto a = peer_node(peer_config("a1"), start_a);
  auto b = peer_node(peer_config("b1"), start_b);
  ASSERT_TRUE(a && b);
  // As the connectors each node started toward the other.
  start_a->add_peer_connector_qid(b->qid());
  start_b->add_peer_connector_qid(a->qid());
  auto link = testing::link(*a, *b);
  ASSERT_TRUE(link) << link.error();
  TestNode::settle();
  EXPECT_EQ(start_a->peer_connectors(), (std::vector<net_protocol::PeerConnector>{{b->qid(), true}}));
  EXPECT_EQ(start_b->peer_connectors(), (std::vector<net_protocol::PeerConnector>{{a->qid(), true}}));
  EXPECT_TRUE(start_a->try_take_notification());
  EXPECT_TRUE(start_b->try_take_notification());
  {
    auto t = a->tables()->tables.read(kTablesLockPoisoned);
    EXPECT_TRUE((*link)->face_a().state->local_interests.at(0).finalized);
  }
  {
    auto t = b->tables()->tables.read(kTablesLockPoisoned);
    EXPECT_TRUE((*link)->face_b().state->local_interests.at(0).finalized);
  }
}

TEST(PeerHatInitialInterest, DeclareFinalCases) {
  const message::Declare final0 = declare_of(message::DeclareFinal{}, 0);
  {
    SCOPED_TRACE("twice, then another id");
    auto start = std::make_shared<net_protocol::StartConditions>();
    auto node = peer_node(peer_config("a1"), start);
    auto peer = scripted(*node, kNorth, Bound::North, "b1");
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->inject(declare_of(message::DeclareFinal{}, 5)));
    EXPECT_TRUE(start->peer_connectors().empty());
    ASSERT_TRUE(peer->inject(final0));
    ASSERT_TRUE(peer->inject(final0));
    EXPECT_EQ(start->peer_connectors(), (std::vector<net_protocol::PeerConnector>{{qid("b1"), true}}));
    auto t = node->tables()->tables.read(kTablesLockPoisoned);
    EXPECT_TRUE(peer->state()->local_interests.at(0).finalized);
  }
  {
    SCOPED_TRACE("runtime gone");
    auto start = std::make_shared<net_protocol::StartConditions>();
    auto node = peer_node(peer_config("a1"), start);
    auto peer = scripted(*node, kNorth, Bound::North, "b1");
    ASSERT_TRUE(peer);
    node->tables()->tables.write(kTablesLockPoisoned)->data.runtime.reset();
    log::set_filter("trace");
    log::CaptureSink capture;
    ASSERT_TRUE(peer->inject(final0));
    log::reload_filter_from_env();
    EXPECT_TRUE(start->peer_connectors().empty());
    EXPECT_FALSE(capture.contains("Terminating peer connector"));
    auto t = node->tables()->tables.read(kTablesLockPoisoned);
    EXPECT_TRUE(peer->state()->local_interests.at(0).finalized);
  }
  {
    SCOPED_TRACE("a face without the initial interest");
    auto start = std::make_shared<net_protocol::StartConditions>();
    auto node = peer_node(peer_config("a1"), start);
    auto upstream = scripted(*node, kNorth, Bound::South, "d1", WhatAmI::Router);
    ASSERT_TRUE(upstream);
    log::CaptureSink capture;
    ASSERT_TRUE(upstream->inject(final0));
    EXPECT_TRUE(logged(capture, "qurel::bug", log::Level::error, "Unknown initial interest"));
    EXPECT_TRUE(start->peer_connectors().empty());
  }
}

// ---- link-state messages

TEST(PeerHatOam, OnlyADecodableLinkStateListChangesTheGraph) {
  auto node = peer_node(peer_config("a1", false, "scouting: {gossip: {multihop: true}}"));
  ASSERT_TRUE(node);
  auto peer = scripted(*node, kNorth, Bound::North, "b1");
  ASSERT_TRUE(peer);
  auto info = [&] {
    auto t = node->tables()->tables.write(kTablesLockPoisoned);
    return peer_of(*t).info();
  };
  const std::string before = info();
  const QurelIdProto far = qid("f0");
  auto oam = [](message::OamId id, message::OamBody body) {
    return message::Oam{.id = id, .ext_qos = message::QoSType::declare(), .ext_tstamp = std::nullopt,
                        .body = std::move(body)};
  };
  EXPECT_TRUE(peer->inject(oam(2, buffers::QBuf())));
  EXPECT_TRUE(peer->inject(oam(1, std::uint64_t{4})));
  EXPECT_EQ(info(), before);
  const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff};
  QResult<void> bad = peer->inject(oam(1, buffers::QBuf::copy_of(garbage)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to decode link state");
  EXPECT_EQ(info(), before);
  // The neighbour names itself (psid 0) linked to a node this one has not heard of.
  net_protocol::LinkStateList list{{
      {.psid = 0, .sn = 1, .qid = qid("b1"), .whatami = WhatAmI::Peer, .locators = std::nullopt, .links = {1},
       .link_weights = std::nullopt, .is_gateway = false},
      {.psid = 1, .sn = 1, .qid = far, .whatami = WhatAmI::Peer, .locators = std::nullopt, .links = {0},
       .link_weights = std::nullopt, .is_gateway = false},
  }};
  QResult<message::NetworkMessage> msg = net_protocol::link_state_msg(list);
  ASSERT_TRUE(msg);
  EXPECT_TRUE(peer->inject(std::move(msg->body)));
  EXPECT_NE(info().find(fmt::format("{}", far)), std::string::npos) << info();
}

TEST(PeerHatOam, LinkStateListsArePushedWithTheTablesLockReleased) {
  for (const char* extra : {"", "scouting: {gossip: {multihop: true}}"}) {
    SCOPED_TRACE(extra);
    auto node = peer_node(peer_config("a1", false, extra));
    ASSERT_TRUE(node);
    hat::testing_support::PushesUnderLock probe(*node);
    auto open = [&](std::string_view id) {
      auto face = ScriptedFace::open(*node, {.region = kNorth,
                                             .bound = Bound::South,
                                             .whatami = WhatAmI::Peer,
                                             .qid = qid(id),
                                             .deliver = std::ref(probe)});
      EXPECT_TRUE(face) << face.error();
      return face ? std::move(*face) : nullptr;
    };
    auto b1 = open("b1");
    auto b2 = open("b2");
    ASSERT_TRUE(b1 && b2);
    // b2 tells of a node with locators: news that goes on to b1.
    net_protocol::LinkStateList list{{
        {.psid = 0, .sn = 2, .qid = qid("b2"), .whatami = WhatAmI::Peer,
         .locators = std::vector<protocol::Locator>{protocol::Locator::from_str("tcp/127.0.0.1:7447").value()},
         .links = {1}, .link_weights = std::nullopt, .is_gateway = false},
        {.psid = 1, .sn = 1, .qid = qid("f0"), .whatami = WhatAmI::Peer,
         .locators = std::vector<protocol::Locator>{protocol::Locator::from_str("tcp/127.0.0.1:7448").value()},
         .links = {0}, .link_weights = std::nullopt, .is_gateway = false},
    }};
    QResult<message::NetworkMessage> msg = net_protocol::link_state_msg(list);
    ASSERT_TRUE(msg);
    const int before = probe.pushes();
    EXPECT_TRUE(b2->inject(std::move(msg->body)));
    EXPECT_GT(probe.pushes(), before) << "the received list was passed on";
    b2.reset();
    // b1 at its face, b1 and b2 at b2's, and what the list passed on.
    EXPECT_GE(probe.pushes(), 4);
    EXPECT_EQ(probe.under_lock(), 0) << "of " << probe.pushes() << " lists";
  }
}

// ---- close

TEST(PeerHat, CloseFaceEmptiesTheLocalTablesAndRemovesTheLink) {
  auto node = peer_node(peer_config("a1"));
  ASSERT_TRUE(node);
  auto session = node->session();
  session_declare(session, message::DeclareSubscriber{1, key("a/b")});
  auto peer = scripted(*node, kNorth, Bound::North, "b1");
  ASSERT_TRUE(peer);
  face_declare(*peer, message::DeclareSubscriber{1, key("x/1")});
  face_declare(*peer, message::DeclareQueryable{2, key("x/2"), {true, 1}});
  face_declare(*peer, message::DeclareToken{3, key("x/3")});
  ASSERT_TRUE(peer->inject(interest_of(4, InterestMode::Future, InterestOptions::tokens())));
  with_context_delivered(*node, peer->state(), [&](Tables& t, DispatchContext& ctx) {
    peer::Hat& hat = peer_of(t);
    ASSERT_NE(hat.info().find(fmt::format("{}", qid("b1"))), std::string::npos);
    const peer::HatFace& face = hat.face_hat(*peer->state());
    ASSERT_EQ(face.local_subs.simple_size(), 1u);
    ASSERT_EQ(face.remote_interests.size(), 1u);
    hat.close_face(ctx);
    EXPECT_EQ(face.local_subs.simple_size(), 0u);
    EXPECT_TRUE(face.remote_interests.empty());
    EXPECT_TRUE(face.local_tokens.empty());
    EXPECT_EQ(face.local_qabls.simple_size(), 0u);
    EXPECT_EQ(face.remote_subs.size(), 1u);
    EXPECT_EQ(face.remote_qabls.size(), 1u);
    EXPECT_EQ(face.remote_tokens.size(), 1u);
    EXPECT_EQ(hat.info().find(fmt::format("{}", qid("b1"))), std::string::npos) << hat.info();
  });
}

// A face with an open initial interest, or with bound South, is in every route of the region
// without declaring anything: its close must not leave it in the cached routes.
TEST(PeerHat, ClosedFacesLeaveTheCachedRoutes) {
  auto node = peer_node(peer_config("a1"));
  ASSERT_TRUE(node);
  auto session = node->session();
  session_declare(session, message::DeclareSubscriber{1, key("a/1")});  // a resource with a cache
  auto opening = scripted(*node, kNorth, Bound::North, "b1");
  auto up = scripted(*node, kNorth, Bound::South, "d1", WhatAmI::Router);
  ASSERT_TRUE(opening && up);
  const FaceId closed[] = {opening->state()->id, up->state()->id};
  auto data_route = [&] {
    std::vector<FaceId> faces;
    auto t = node->tables()->tables.read(kTablesLockPoisoned);
    RoutingExpr routed(t->data.root_res, "a/1");
    SharedDataRoute route = get_data_route(*t, *session.face->state, routed, 0, 0);
    for (const Direction& dir : *route) {
      faces.push_back(dir.dst_face->id);
    }
    return faces;
  };
  auto query = [&](message::RequestId id) {
    message::Request msg = request(id, "a/1");
    session.face->send_request(msg);
    TestNode::settle();
  };
  auto finals_of = [&](message::RequestId id) {
    std::size_t n = 0;
    for (const auto& sent : session.primitives->sent()) {
      const auto* final = std::get_if<message::ResponseFinal>(&sent);
      n += final != nullptr && final->rid == id ? 1 : 0;
    }
    return n;
  };
  // Both routes cached now; the query waits for the two faces.
  auto holds = [](const std::vector<FaceId>& faces, FaceId id) { return std::ranges::count(faces, id) == 1; };
  ASSERT_TRUE(holds(data_route(), closed[0]) && holds(data_route(), closed[1]));
  query(4);
  ASSERT_EQ(finals_of(4), 0u);

  opening->face().send_close();
  up->face().send_close();
  EXPECT_FALSE(holds(data_route(), closed[0]) || holds(data_route(), closed[1]));
  // A query with no one left to ask is answered at once, not left to a closed face.
  query(5);
  EXPECT_EQ(finals_of(5), 1u);
}

// An id declared again on another key leaves the first key's mark as it was; the face's close
// must still clear it, or the closed face keeps a subscriber and a token there.
TEST(PeerHat, CloseClearsTheKeysOfReDeclaredIds) {
  auto node = peer_node(peer_config("a1"));
  ASSERT_TRUE(node);
  auto session = node->session();
  auto peer = scripted(*node, kNorth, Bound::North, "b1");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->inject(declare_of(message::DeclareFinal{}, 0)));
  face_declare(*peer, message::DeclareSubscriber{1, key("a/1")});
  face_declare(*peer, message::DeclareSubscriber{1, key("a/2")});
  face_declare(*peer, message::DeclareToken{3, key("t/1")});
  face_declare(*peer, message::DeclareToken{3, key("t/2")});
  const FaceId closed = peer->state()->id;
  peer->face().send_close();

  auto t = node->tables()->tables.read(kTablesLockPoisoned);
  peer::Hat& hat = peer_of(const_cast<Tables&>(*t));
  for (std::string_view expr : {"a/1", "t/1"}) {
    RoutingExpr routed(t->data.root_res, expr);
    SharedDataRoute route = get_data_route(*t, *session.face->state, routed, 0, 0);
    for (const Direction& dir : *route) {
      EXPECT_NE(dir.dst_face->id, closed) << expr;
    }
    if (const std::shared_ptr<Resource>& res = routed.resource()) {
      EXPECT_FALSE(hat.remote_subscribers_of(t->data, res)) << expr;
      EXPECT_FALSE(hat.remote_tokens_of(t->data, res)) << expr;
    }
  }
}

}  // namespace
}  // namespace qurel::net::routing::hat::peer_test::base
