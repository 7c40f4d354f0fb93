#include <qurel/net/testing/transport_nodes.hpp>

#include <qurel/transport_test/transport_fixture.hpp>

namespace qurel::net::testing {

QResult<std::shared_ptr<transport::TransportPeerEventHandler>> RoutingEventHandler::new_unicast(
    const transport::TransportPeer&, const transport::TransportUnicast& transport) {
  QResult<std::shared_ptr<primitives::DeMux>> demux =
      primitives::attach_unicast_transport(node_.gateway(), transport, region_, bound_);
  if (!demux) return std::unexpected(std::move(demux).error());
  std::lock_guard lock(mutex_);
  demuxes_.push_back(*demux);
  return std::shared_ptr<transport::TransportPeerEventHandler>(*demux);
}

QResult<std::shared_ptr<transport::TransportMulticastEventHandler>> RoutingEventHandler::new_multicast(
    const transport::TransportMulticast&) {
  return std::unexpected(QERR("multicast transports are not attached by this handler"));
}

std::vector<std::shared_ptr<primitives::DeMux>> RoutingEventHandler::demuxes() const {
  std::lock_guard lock(mutex_);
  return demuxes_;
}

QResult<std::unique_ptr<TransportNodes>> TransportNodes::create(TransportNodesOptions options) {
  std::unique_ptr<TransportNodes> made(new TransportNodes());
  made->a_ = QTRY(TestNode::create(options.a_config, std::move(options.a_node)));
  made->b_ = QTRY(TestNode::create(options.b_config, std::move(options.b_node)));
  made->a_events_ = std::make_shared<RoutingEventHandler>(*made->a_, options.region, options.bound);
  made->b_events_ = std::make_shared<RoutingEventHandler>(*made->b_, options.region, options.bound);
  options.pair.event_handler = [a = made->a_events_,
                                b = made->b_events_](transport_test::Side side) -> std::shared_ptr<transport::TransportEventHandler> {
    if (side == transport_test::Side::Listener) return a;
    return b;
  };
  made->pair_ = QTRY(transport_test::ManagerPair::create(options.row, std::move(options.pair)));
  return made;
}

QResult<std::pair<transport::TransportUnicast, transport::TransportUnicast>> TransportNodes::connect() {
  return pair_->connect();
}

void TransportNodes::close_managers() {
  for (const transport_test::ManagerNode& node : pair_->nodes()) transport_test::block_on_net(node.manager.close());
}

TransportNodes::~TransportNodes() {
  pair_.reset();
  TestNode::settle();
  a_.reset();
  b_.reset();
}

}  // namespace qurel::net::testing
