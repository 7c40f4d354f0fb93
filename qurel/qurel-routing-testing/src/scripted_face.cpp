#include <qurel/net/primitives/demux.hpp>
#include <qurel/net/testing/fake_transport_unicast.hpp>
#include <qurel/net/testing/scripted_face.hpp>
#include <qurel/net/testing/test_node.hpp>

#include <optional>

namespace qurel::net::testing {

QResult<std::unique_ptr<ScriptedFace>> ScriptedFace::open(TestNode& node, Options options) {
  FakeTransportOptions transport_options;
  transport_options.qid = options.qid;
  transport_options.whatami = options.whatami;
  transport_options.bound = options.bound;
  transport_options.deliver = std::move(options.deliver);
  auto transport = FakeTransportUnicast::open(std::move(transport_options));
  auto demux = primitives::attach_unicast_transport(node.gateway(), transport->handle(), options.region, options.bound);
  if (!demux) {
    transport->close_now(0);
    return std::unexpected(std::move(demux.error()));
  }
  return std::unique_ptr<ScriptedFace>(new ScriptedFace(node, std::move(transport), std::move(*demux)));
}

ScriptedFace::ScriptedFace(TestNode& node, std::shared_ptr<FakeTransportUnicast> transport,
                           std::shared_ptr<primitives::DeMux> demux)
    : node_(node), transport_(std::move(transport)), demux_(std::move(demux)) {}

ScriptedFace::~ScriptedFace() {
  transport_->close_now(0);
  TestNode::settle();
}

routing::Face ScriptedFace::face() const { return demux_->face(); }

const std::shared_ptr<routing::FaceState>& ScriptedFace::state() const { return demux_->face().state; }

std::vector<message::NetworkMessage> ScriptedFace::sent() const { return transport_->scheduled(); }

QResult<void> ScriptedFace::inject(message::NetworkBody body) {
  auto result = std::make_shared<std::optional<QResult<void>>>();
  auto msg = std::make_shared<message::NetworkMessage>(std::move(body));
  node_.post([demux = demux_, result, msg] { *result = demux->handle_message(std::move(*msg)); });
  TestNode::settle();
  return std::move(**result);
}

}  // namespace qurel::net::testing
