// The broker tests' node: a peer node whose Local region and South client region are served by
// brokers and whose North region by the test strategy; a client node whose sessions the broker
// serves; sessions as recording faces, attached clients as scripted faces; and the messages a
// face's party sends, as it sends them.
#pragma once

#include <qurel/log/capture_sink.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/message/push.hpp>
#include <qurel/message/request.hpp>
#include <qurel/message/response.hpp>
#include <qurel/message/response_final.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/broker.hpp>
#include <qurel/net/routing/hats/internal/client.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/flood_hat.hpp>
#include <qurel/net/testing/messages.hpp>
#include <qurel/net/testing/recording_e_primitives.hpp>
#include <qurel/net/testing/resources.hpp>
#include <qurel/net/testing/scripted_face.hpp>
#include <qurel/net/testing/test_node.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::net::routing::hat::test {

using protocol::Region;
using protocol::WhatAmI;
using testing::ScriptedFace;
using testing::TestNode;
// The messages a face's party sends and the dispatch context (qurel/net/testing/messages.hpp).
using testing::declare;
using testing::declare_of;
using testing::interest_of;
using testing::key;
using testing::request_of;
using testing::with_context;

inline const Region kLocal = Region::local();
inline const Region kNorth = Region::north();
inline const Region kSouthClient = Region::south(0, WhatAmI::Client);

// A peer node with one South client region: brokers for Local and South, FloodHat for North.
inline std::unique_ptr<TestNode> broker_node() {
  TestNode::Options options;
  options.hat_factory = [](HatKind kind, const Region& region) -> std::unique_ptr<HatTrait> {
    if (kind == HatKind::Broker) return std::make_unique<broker::Hat>(region);
    return std::make_unique<testing::FloodHat>(region, WhatAmI::Peer);
  };
  auto node = TestNode::create("{mode: 'peer', id: 'a1b2', gateway: {south: 'auto'}}", std::move(options));
  EXPECT_TRUE(node) << node.error();
  return node ? std::move(*node) : nullptr;
}

// A client node as the runtime builds it: the client strategy upstream, the broker for its
// sessions.
inline std::unique_ptr<TestNode> broker_client_node(std::string_view id) {
  TestNode::Options options;
  options.hat_factory = [](HatKind kind, const Region& region) -> std::unique_ptr<HatTrait> {
    if (kind == HatKind::Client) return std::make_unique<client::Hat>(region);
    return std::make_unique<broker::Hat>(region);
  };
  auto node = TestNode::create(fmt::format("{{mode: 'client', id: '{}'}}", id), std::move(options));
  EXPECT_TRUE(node) << node.error();
  return node ? std::move(*node) : nullptr;
}

inline broker::Hat& broker_of(Tables& tables, const Region& region) {
  std::unique_ptr<HatTrait>* hat = tables.hats.get(region);
  EXPECT_NE(hat, nullptr);
  return downcast_context<broker::Hat>(hat->get(), "the region is served by a broker");
}

inline const broker::Hat& broker_of(const Tables& tables, const Region& region) {
  const std::unique_ptr<HatTrait>* hat = tables.hats.get(region);
  EXPECT_NE(hat, nullptr);
  return downcast_context<const broker::Hat>(static_cast<const HatTrait*>(hat->get()),
                                             "the region is served by a broker");
}

inline std::unique_ptr<ScriptedFace> attached_client(TestNode& node, std::string_view qid = "c0ffee") {
  auto face = ScriptedFace::open(node, {.region = kSouthClient, .qid = protocol::QurelIdProto::from_str(qid).value()});
  EXPECT_TRUE(face) << face.error();
  return face ? std::move(*face) : nullptr;
}

// `face` holds interest `id` with `options` on `expr` (every key when empty), as registered.
inline void hold_interest(TestNode& node, const std::shared_ptr<FaceState>& face, message::InterestId id,
                          message::InterestOptions options, std::string_view expr) {
  std::shared_ptr<Resource> res = expr.empty() ? nullptr : testing::register_resource(*node.tables(), expr);
  with_context(node, face, [&](Tables& t, DispatchContext&) {
    broker_of(t, face->region)
        .face_hat(*face)
        .remote_interests.insert_or_assign(id, RemoteInterest{res, options, message::InterestMode::Future});
  });
}

inline void interest(Face& face, message::InterestId id, message::InterestMode mode, message::InterestOptions options,
                     std::optional<std::string_view> expr) {
  message::Interest msg = interest_of(id, mode, options, expr);
  face.send_interest(msg);
}

// The bodies of the declarations `primitives` were given, in order.
inline std::vector<message::Declare> declares(const testing::RecordingEPrimitives& primitives) {
  std::vector<message::Declare> out;
  for (const auto& routed : primitives.declares()) out.push_back(routed.msg);
  return out;
}

// The declarations of body `Body` among `decls`, in order.
template <class Body>
std::vector<Body> bodies(const std::vector<message::Declare>& decls) {
  std::vector<Body> out;
  for (const auto& decl : decls) {
    if (const auto* body = std::get_if<Body>(&decl.body)) out.push_back(*body);
  }
  return out;
}

inline std::vector<message::Push> pushes(const testing::RecordingEPrimitives& primitives) {
  std::vector<message::Push> out;
  for (const auto& sent : primitives.sent()) {
    if (const auto* p = std::get_if<std::pair<message::Push, protocol::Reliability>>(&sent)) out.push_back(p->first);
  }
  return out;
}

// What `primitives` were sent of kind T (Push with its reliability, Request, Response, ...).
template <class T>
std::vector<T> sent_as(const testing::RecordingEPrimitives& primitives) {
  std::vector<T> out;
  for (const auto& sent : primitives.sent()) {
    if (const auto* m = std::get_if<T>(&sent)) out.push_back(*m);
  }
  return out;
}

// `face`'s party answers query `rid` with one reply on `expr`, then its final reply.
inline void reply_then_finish(Face& face, message::RequestId rid, std::string_view expr) {
  message::Response response{.rid = rid,
                             .wire_expr = key(expr),
                             .payload = message::Reply{},
                             .ext_qos = message::QoSType::default_qos(),
                             .ext_tstamp = std::nullopt,
                             .ext_respid = std::nullopt};
  face.send_response(response);
  message::ResponseFinal done{.rid = rid, .ext_qos = message::QoSType::default_qos(), .ext_tstamp = std::nullopt};
  face.send_response_final(done);
}

inline message::Push put_on(std::string_view expr) {
  return message::Push(key(expr), message::QoSType::default_qos(), std::nullopt, message::NodeIdType{}, message::Put{});
}

// Whether a captured line of `target` holds `text`.
inline bool logged(const log::CaptureSink& capture, std::string_view target, std::string_view text) {
  for (const auto& line : capture.lines()) {
    if (line.target == target && line.text.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qurel::net::routing::hat::test
