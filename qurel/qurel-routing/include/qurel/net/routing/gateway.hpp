// Gateway and GatewayBuilder: the routing core's entry object in a node's runtime. Building it
// decides the node's regions (North, zero or more South regions, Local), makes one strategy
// per region and the routing tables. Its operations start the strategies and create the face
// of every local session, unicast transport, multicast group and multicast peer, all under the
// control mutex then the tables write lock, with one face counter.
//
// Regions: North first; with an explicit gateway/south list of n entries South(i, client),
// South(i, peer), South(i, router) for each i < n; otherwise (unset or "auto") by mode: a
// router South(0, client) and South(0, peer), a peer South(0, client), a client nothing;
// Local last. Strategy kinds by region: North by mode (Client, Peer, Router); Local and South
// client regions Broker; South peer Peer; South router Router. The gateway does not construct
// strategies itself: an injected HatFactory makes each (the runtime gives the real one, tests
// give test strategies); building without a factory fails.
// Thread safety: every operation may be called from any thread; the gateway itself holds
// only the shared tables.
#pragma once

#include <qurel/net/routing/fwd.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/interceptor_slot.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/protocol/bound.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/region.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/result/result.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace qurel::config {
struct Config;
class ExpandedConfig;
struct GatewayConf;
}  // namespace qurel::config

namespace qurel::protocol {
class HLC;
}  // namespace qurel::protocol

namespace qurel::net::routing {

using protocol::Bound;

enum class HatKind : std::uint8_t { Client, Broker, Peer, Router };

std::string_view hat_kind_name(HatKind kind);

// Makes the strategy of `kind` serving `region`.
using HatFactory = std::function<std::unique_ptr<hat::HatTrait>(HatKind kind, const Region& region)>;

// The regions of a node of `mode` with this gateway section, in order.
std::vector<Region> gateway_regions(protocol::WhatAmI mode, const config::GatewayConf& gateway);
// The strategy kind serving `region` on a node of `mode`.
HatKind hat_kind_of(protocol::WhatAmI mode, const Region& region);

class Gateway {
 public:
  explicit Gateway(std::shared_ptr<TablesLock> tables) : tables_(std::move(tables)) {}

  const std::shared_ptr<TablesLock>& tables() const { return tables_; }

  // Stores a weak handle of `runtime` in the tables and runs every strategy's init in map
  // order, under both locks; stops at the first failure and returns it unchanged.
  QResult<void> init_hats(const std::shared_ptr<RuntimeHandle>& runtime);

  // The face of a local session in the Local region (this node's id, role Client, local,
  // Bound::North), sending toward the session through `primitives`. The Local strategy's
  // new_local_face may emit nothing (a broken invariant: "no declarations should be pushed
  // to new session faces") and must not fail.
  std::shared_ptr<Face> new_session(std::shared_ptr<primitives::EPrimitives> primitives);

  // The face of a new unicast transport in `region` (with `bound`, as the runtime classified
  // it), sending through `primitives` and receiving through `ingress` (the slot its
  // demultiplexer shares). The peer's id and role are read from the transport first. The
  // region's strategy is told with new_transport_unicast_face; what it emits is sent once both
  // locks are released, in emission order. If it fails, the face is closed at once (its
  // strategy's close_face, out of the faces map), nothing it emitted is sent, and its error is
  // returned. A region without a strategy is the broken invariant "computed transport region
  // should have a corresponding hat".
  // Errors: "Transport unicast closed" (a dead transport; nothing is created), the strategy's.
  QResult<Face> new_transport_unicast(const transport::TransportUnicast& transport, const Region& region, Bound bound,
                                      std::shared_ptr<primitives::EPrimitives> primitives, IngressSlot ingress);

  // The face of a multicast group in `region`: id "1", Bound::North, the group as its
  // multicast group; kept in the region's group_faces (not the faces map), after which the
  // region's routes are all invalidated. Errors: "Transport multicast closed".
  QResult<Face> new_transport_multicast(const transport::TransportMulticast& group, const Region& region,
                                        std::shared_ptr<primitives::EPrimitives> primitives);

  // The face of a peer seen on multicast group `group`, kept in the region's group_peer_faces
  // (not the faces map), after which the region's routes are all invalidated.
  Face new_peer_multicast(const protocol::QurelIdProto& qid, protocol::WhatAmI whatami, const Region& region, Bound bound,
                          const transport::TransportMulticast& group,
                          std::shared_ptr<primitives::EPrimitives> primitives, IngressSlot ingress);

 private:
  std::shared_ptr<TablesLock> tables_;
};

class GatewayBuilder {
 public:
  // `config` is read only by build() and must outlive it.
  explicit GatewayBuilder(const config::ExpandedConfig& config);

  // The clock routing stamps and checks data with; replaces an earlier one.
  GatewayBuilder& hlc(std::shared_ptr<protocol::HLC> hlc);
  GatewayBuilder& hat_factory(HatFactory factory);
  // How the interceptor factories are made (interceptor_factories unless set; tests give a
  // failing one).
  GatewayBuilder& make_interceptors(TablesData::MakeInterceptors make);

  // Errors: "no routing strategy factory was given to the gateway builder" without a
  // factory; a factory that makes no strategy; the interceptor factories' error, unchanged.
  QResult<Gateway> build();

 private:
  const config::ExpandedConfig& config_;
  std::shared_ptr<protocol::HLC> hlc_;
  HatFactory hat_factory_;
  TablesData::MakeInterceptors make_interceptors_;
};

}  // namespace qurel::net::routing
