// The peer tests' nodes: peer-mode TestNodes whose North and South peer regions are served by
// the peer strategy and whose Local and South client regions by the broker (a South router
// region, when the gateway makes one, by the test strategy); peers and attached clients as
// scripted faces, sessions as recording faces.
#pragma once

#include <qurel/log/capture_sink.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/message/request.hpp>
#include <qurel/net/protocol/start_conditions.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/broker.hpp>
#include <qurel/net/routing/hats/internal/peer.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/flood_hat.hpp>
#include <qurel/net/testing/messages.hpp>
#include <qurel/net/testing/resources.hpp>
#include <qurel/net/testing/scripted_face.hpp>
#include <qurel/net/testing/test_node.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::net::routing::hat::peer_test {

using message::InterestMode;
using message::InterestOptions;
using protocol::Bound;
using protocol::QurelIdProto;
using protocol::Region;
using protocol::WhatAmI;
using testing::declare_of;
using testing::ScriptedFace;
using testing::TestNode;
using testing::with_context_delivered;

inline const Region kNorth = Region::north();
inline const Region kLocal = Region::local();
inline const Region kSouthClient = Region::south(0, WhatAmI::Client);
inline const Region kSouthPeer = Region::south(0, WhatAmI::Peer);

// Peer mode with a South client region, or with one explicit South entry (client, peer and
// router regions) when `south_peer`.
inline std::string peer_config(std::string_view id, bool south_peer = false, std::string_view extra = "") {
  return fmt::format("{{mode: 'peer', id: '{}', gateway: {{south: {}}}{}{}}}", id,
                     south_peer ? "[{filters: []}]" : "'auto'", extra.empty() ? "" : ", ", extra);
}

inline routing::HatFactory peer_factory() {
  return [](HatKind kind, const Region& region) -> std::unique_ptr<HatTrait> {
    if (kind == HatKind::Peer) return std::make_unique<peer::Hat>(region);
    if (kind == HatKind::Broker) return std::make_unique<broker::Hat>(region);
    return std::make_unique<testing::FloodHat>(region, WhatAmI::Router);
  };
}

inline std::unique_ptr<TestNode> peer_node(const std::string& config,
                                           std::shared_ptr<net_protocol::StartConditions> start = nullptr,
                                           bool skip_init = false) {
  TestNode::Options options;
  options.hat_factory = peer_factory();
  options.start_conditions = std::move(start);
  options.skip_init = skip_init;
  auto node = TestNode::create(config, std::move(options));
  EXPECT_TRUE(node) << node.error();
  return node ? std::move(*node) : nullptr;
}

inline peer::Hat& peer_of(Tables& tables, const Region& region = kNorth) {
  std::unique_ptr<HatTrait>* hat = tables.hats.get(region);
  EXPECT_NE(hat, nullptr);
  return downcast_context<peer::Hat>(hat->get(), "the region is served by the peer strategy");
}

inline broker::Hat& broker_of(Tables& tables, const Region& region) {
  std::unique_ptr<HatTrait>* hat = tables.hats.get(region);
  EXPECT_NE(hat, nullptr);
  return downcast_context<broker::Hat>(hat->get(), "the region is served by a broker");
}

inline QurelIdProto qid(std::string_view hex) { return QurelIdProto::from_str(hex).value(); }

// A face of `node` played by the test: a peer (North or South peer region) or a client.
inline std::unique_ptr<ScriptedFace> scripted(TestNode& node, const Region& region, Bound bound, std::string_view id,
                                              WhatAmI whatami = WhatAmI::Peer) {
  auto face = ScriptedFace::open(node, {.region = region, .bound = bound, .whatami = whatami, .qid = qid(id)});
  EXPECT_TRUE(face) << face.error();
  return face ? std::move(*face) : nullptr;
}

// The peer tests' messages name whole keys in the default mapping (WireExpr::from_key's).
inline message::WireExpr key(std::string_view text) { return testing::key(text, message::kDefaultMapping); }

inline message::Interest interest_of(message::InterestId id, InterestMode mode, InterestOptions options,
                                     std::optional<std::string_view> expr = std::nullopt) {
  return testing::interest_of(id, mode, options, expr, message::kDefaultMapping);
}

// A query of every queryable of `expr`.
inline message::Request request(message::RequestId id, std::string_view expr) {
  return testing::request_of(id, expr, message::QoSType::default_qos(), message::kDefaultMapping);
}

// `body` declared by a session.
inline void session_declare(TestNode::Session& session, message::DeclareBody body) {
  testing::declare(*session.face, std::move(body));
}

// `body` declared by the party of a scripted face, handled once this returns.
inline void face_declare(ScriptedFace& face, message::DeclareBody body,
                         std::optional<message::InterestId> interest_id = std::nullopt) {
  auto done = face.inject(declare_of(std::move(body), interest_id));
  EXPECT_TRUE(done) << done.error();
}

// The declarations of body `Body` among what a scripted face was sent, in order.
template <class Body>
std::vector<Body> declared(const ScriptedFace& face) {
  std::vector<Body> out;
  for (const auto& msg : face.sent()) {
    const auto* decl = std::get_if<message::Declare>(&msg.body);
    if (const Body* body = decl ? std::get_if<Body>(&decl->body) : nullptr) out.push_back(*body);
  }
  return out;
}

// The interest ids of the DeclareFinals a scripted face was sent, in order.
inline std::vector<message::InterestId> finals(const ScriptedFace& face) {
  std::vector<message::InterestId> out;
  for (const auto& msg : face.sent()) {
    const auto* decl = std::get_if<message::Declare>(&msg.body);
    if (decl && std::holds_alternative<message::DeclareFinal>(decl->body)) out.push_back(decl->interest_id.value_or(~0u));
  }
  return out;
}

// Whether a captured line of `target` at `level` holds `text`.
inline bool logged(const log::CaptureSink& capture, std::string_view target, log::Level level, std::string_view text) {
  for (const auto& line : capture.lines()) {
    if (line.target == target && line.level == level && line.text.find(text) != std::string::npos) return true;
  }
  return false;
}

inline constexpr std::string_view kPeerTarget = "qurel::net::routing::hat::peer";

}  // namespace qurel::net::routing::hat::peer_test
