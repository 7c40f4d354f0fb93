// Routing over real transports: two TestNodes (gateway, FloodHat, delivery thread) whose
// transport managers are made as a node makes them (transport_test::ManagerPair: a
// configuration, from_config, build), A listening and B opening. Each manager reports new
// transports to a RoutingEventHandler, which does what the runtime's handler does: puts the
// peer in a fixed region and bound, attaches the transport to its node's gateway and hands
// the transport the DeMux as its callback.
// Going, it closes both managers (every transport, so every DeMux hears closed), then both
// nodes (their tables).
// Thread safety: driven by one test thread; the handlers run on the managers' threads.
#pragma once

#include <qurel/net/primitives/demux.hpp>
#include <qurel/net/testing/test_node.hpp>
#include <qurel/protocol/bound.hpp>
#include <qurel/protocol/region.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/transport_event_handler.hpp>
#include <qurel/transport_test/manager_pair.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qurel::net::testing {

class RoutingEventHandler final : public transport::TransportEventHandler {
 public:
  RoutingEventHandler(TestNode& node, Region region, protocol::Bound bound)
      : node_(node), region_(std::move(region)), bound_(bound) {}

  // Errors: attach_unicast_transport's (the manager then closes the transport).
  QResult<std::shared_ptr<transport::TransportPeerEventHandler>> new_unicast(
      const transport::TransportPeer& peer, const transport::TransportUnicast& transport) override;
  // Multicast is not served here: "multicast transports are not attached by this handler".
  QResult<std::shared_ptr<transport::TransportMulticastEventHandler>> new_multicast(
      const transport::TransportMulticast& transport) override;

  // Every DeMux made so far, in order.
  std::vector<std::shared_ptr<primitives::DeMux>> demuxes() const;

 private:
  TestNode& node_;
  const Region region_;
  const protocol::Bound bound_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<primitives::DeMux>> demuxes_;
};

struct TransportNodesOptions {
  // The nodes' configurations (JSON5).
  std::string a_config = "{mode: 'peer', id: 'a1'}";
  std::string b_config = "{mode: 'peer', id: 'b2'}";
  // The manager pair's row (TCP on loopback unless set) and options (its event handlers are
  // the nodes' RoutingEventHandlers).
  transport_test::ManagerPairRow row{"tcp", "tcp/127.0.0.1:0"};
  transport_test::ManagerPairOptions pair{};
  // Where each node puts its peer.
  Region region = Region::north();
  protocol::Bound bound = protocol::Bound::North;
  TestNode::Options a_node{};
  TestNode::Options b_node{};
};

class TransportNodes {
 public:
  // The two nodes and their managers, A listening. Errors: a node's, the pair's.
  static QResult<std::unique_ptr<TransportNodes>> create(TransportNodesOptions options = {});
  ~TransportNodes();
  TransportNodes(const TransportNodes&) = delete;
  TransportNodes& operator=(const TransportNodes&) = delete;

  TestNode& a() { return *a_; }
  TestNode& b() { return *b_; }
  transport_test::ManagerPair& pair() { return *pair_; }
  RoutingEventHandler& a_events() { return *a_events_; }
  RoutingEventHandler& b_events() { return *b_events_; }

  // B opens a transport to A and both faces exist: {B's transport, A's}. Errors: the pair's.
  QResult<std::pair<transport::TransportUnicast, transport::TransportUnicast>> connect();
  // Closes both managers (their transports first), as at the end.
  void close_managers();

 private:
  TransportNodes() = default;

  std::unique_ptr<TestNode> a_;
  std::unique_ptr<TestNode> b_;
  std::shared_ptr<RoutingEventHandler> a_events_;
  std::shared_ptr<RoutingEventHandler> b_events_;
  std::unique_ptr<transport_test::ManagerPair> pair_;
};

}  // namespace qurel::net::testing
