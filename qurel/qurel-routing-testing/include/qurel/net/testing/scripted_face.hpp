// ScriptedFace: a face of a TestNode played by the test: a face of a chosen region, bound and
// peer role, made as the runtime makes a transport's face (the adapters over a
// FakeTransportUnicast). Every message the node sends toward the face's party is recorded in
// order; the test speaks as that party through the face's DeMux, on the node's delivery
// thread (where the in-process links deliver too), and waits until the node has handled it.
// The destructor closes the transport (the face is left to the node: the transport has no
// callback).
// Thread safety: sent() from any thread; the rest from the test's thread.
#pragma once

#include <qurel/message/network_message.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/protocol/bound.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/region.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/result/result.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace qurel::net::primitives {
class DeMux;
}  // namespace qurel::net::primitives

namespace qurel::net::testing {

class FakeTransportUnicast;
class TestNode;

struct ScriptedFaceOptions {
  protocol::Region region = protocol::Region::south(0, protocol::WhatAmI::Client);
  protocol::Bound bound = protocol::Bound::South;
  protocol::WhatAmI whatami = protocol::WhatAmI::Client;
  protocol::QurelIdProto qid = protocol::QurelIdProto::rand();
  // When set, takes every message the node sends toward the party instead of the record (a
  // benchmark that counts what it sends without keeping a copy of each).
  std::function<bool(message::NetworkMessage&)> deliver = nullptr;
};

class ScriptedFace {
 public:
  using Options = ScriptedFaceOptions;

  // Errors: the gateway's (a dead transport, the region strategy's new_transport_unicast_face).
  static QResult<std::unique_ptr<ScriptedFace>> open(TestNode& node, Options options = {});
  ~ScriptedFace();
  ScriptedFace(const ScriptedFace&) = delete;
  ScriptedFace& operator=(const ScriptedFace&) = delete;

  routing::Face face() const;
  const std::shared_ptr<routing::FaceState>& state() const;

  // What the node sent toward the face's party, in order.
  std::vector<message::NetworkMessage> sent() const;
  // Only the bodies of kind `Body`, in order.
  template <class Body>
  std::vector<Body> sent_of() const {
    std::vector<Body> out;
    for (const auto& msg : sent()) {
      if (const auto* body = std::get_if<Body>(&msg.body)) out.push_back(*body);
    }
    return out;
  }

  // `body` as the party sends it, handled on the node's delivery thread; returns once handled,
  // with the DeMux's result.
  QResult<void> inject(message::NetworkBody body);

 private:
  ScriptedFace(TestNode& node, std::shared_ptr<FakeTransportUnicast> transport,
               std::shared_ptr<primitives::DeMux> demux);

  TestNode& node_;
  const std::shared_ptr<FakeTransportUnicast> transport_;
  const std::shared_ptr<primitives::DeMux> demux_;
};

}  // namespace qurel::net::testing
