#include <qurel/net/routing/gateway.hpp>

#include <qurel/config/config.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/protocol/hlc.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/transport/transport_multicast.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <variant>

namespace qurel::net::routing {

namespace detail::gateway {
constexpr const char* kTarget = "qurel::net::routing";
}  // namespace detail::gateway

std::string_view hat_kind_name(HatKind kind) {
  switch (kind) {
    case HatKind::Client: return "client";
    case HatKind::Broker: return "broker";
    case HatKind::Peer: return "peer";
    case HatKind::Router: return "router";
  }
  return "unknown";
}

std::vector<Region> gateway_regions(protocol::WhatAmI mode, const config::GatewayConf& gateway) {
  using protocol::WhatAmI;
  std::vector<Region> regions{Region::north()};
  const auto* explicit_south =
      gateway.south ? std::get_if<std::vector<config::GatewayExplicitSouthConf>>(&*gateway.south) : nullptr;
  if (explicit_south != nullptr) {
    for (std::size_t i = 0; i < explicit_south->size(); ++i) {
      regions.push_back(Region::south(i, WhatAmI::Client));
      regions.push_back(Region::south(i, WhatAmI::Peer));
      regions.push_back(Region::south(i, WhatAmI::Router));
    }
  } else if (mode == WhatAmI::Router) {
    regions.push_back(Region::south(0, WhatAmI::Client));
    regions.push_back(Region::south(0, WhatAmI::Peer));
  } else if (mode == WhatAmI::Peer) {
    regions.push_back(Region::south(0, WhatAmI::Client));
  }
  regions.push_back(Region::local());
  return regions;
}

HatKind hat_kind_of(protocol::WhatAmI mode, const Region& region) {
  using protocol::WhatAmI;
  auto of_role = [](WhatAmI role) {
    switch (role) {
      case WhatAmI::Router: return HatKind::Router;
      case WhatAmI::Peer: return HatKind::Peer;
      case WhatAmI::Client: break;
    }
    return HatKind::Client;
  };
  switch (region.kind()) {
    case Region::Kind::North: return of_role(mode);
    case Region::Kind::Local: return HatKind::Broker;
    case Region::Kind::South: break;
  }
  return region.role() == WhatAmI::Client ? HatKind::Broker : of_role(region.role());
}

namespace detail::gateway {

constexpr std::string_view kNoHatForRegion = "computed transport region should have a corresponding hat";

// Every strategy's context for a new face, by region.
HatFaces new_face_contexts(Tables& tables) {
  HatFaces hats;
  tables.hats.for_each([&](const Region& region, std::unique_ptr<hat::HatTrait>& hat) {
    hats.insert(region, hat->new_face());
  });
  return hats;
}

// Adds the face of a multicast group or of one of its peers to its region's list and makes
// the region recompute every route.
void add_group_face(Tables& tables, const std::shared_ptr<FaceState>& face,
                    std::vector<std::shared_ptr<FaceState>> HatTablesData::*list) {
  std::unique_ptr<hat::HatTrait>* hat = tables.hats.get(face->region);
  HatTablesData* data = tables.data.hats.get(face->region);
  QUREL_ASSERT(hat != nullptr && data != nullptr, kNoHatForRegion);
  (data->*list).push_back(face);
  (*hat)->disable_all_routes(tables.data);
}

}  // namespace detail::gateway

QResult<void> Gateway::init_hats(const std::shared_ptr<RuntimeHandle>& runtime) {
  auto ctrl = tables_->ctrl_lock.lock(kCtrlLockPoisoned);
  auto tables = tables_->tables.write(kTablesLockPoisoned);
  tables->data.runtime = runtime;
  QResult<void> result;
  tables->hats.for_each([&](const Region&, std::unique_ptr<hat::HatTrait>& hat) {
    if (result) result = hat->init(tables->data, runtime);
  });
  return result;
}

std::shared_ptr<Face> Gateway::new_session(std::shared_ptr<primitives::EPrimitives> primitives) {
  std::shared_ptr<FaceState> state;
  // A strategy may still forward interests for a new session face; they leave below.
  DeclarationSink sink = DeclarationSink::refusing("no declarations should be pushed to new session faces");
  {
    auto ctrl = tables_->ctrl_lock.lock(kCtrlLockPoisoned);
    auto tables = tables_->tables.write(kTablesLockPoisoned);
    TablesData& data = tables->data;
    const FaceId id = data.face_counter++;
    state = FaceStateBuilder(id, data.qid, Region::local(), Bound::North, std::move(primitives),
                             detail::gateway::new_face_contexts(*tables))
                .whatami(WhatAmI::Client)
                .is_local(true)
                .build();
    data.faces.insert_or_assign(id, state);
    QLOG(debug, detail::gateway::kTarget, "New {}", state->to_string());
    std::unique_ptr<hat::HatTrait>* local = tables->hats.get(Region::local());
    QUREL_ASSERT(local != nullptr, "the routing tables always have a Local strategy");
    DispatchContext ctx{tables_, data, state, sink, *ctrl};
    const QResult<void> result = (*local)->new_local_face(ctx, tables_);
    QUREL_ASSERT(result.has_value(), "the Local strategy accepts every session face");
  }
  sink.deliver();
  return std::make_shared<Face>(tables_, std::move(state));
}

QResult<Face> Gateway::new_transport_unicast(const transport::TransportUnicast& transport, const Region& region,
                                             Bound bound, std::shared_ptr<primitives::EPrimitives> primitives,
                                             IngressSlot ingress) {
  const protocol::QurelIdProto qid = QTRY(transport.get_qid());
  const protocol::WhatAmI whatami = QTRY(transport.get_whatami());
  DeclarationSink sink;
  std::shared_ptr<FaceState> state;
  {
    auto ctrl = tables_->ctrl_lock.lock(kCtrlLockPoisoned);
    auto tables = tables_->tables.write(kTablesLockPoisoned);
    TablesData& data = tables->data;
    const FaceId id = data.face_counter++;
    state = FaceStateBuilder(id, qid, region, bound, std::move(primitives), detail::gateway::new_face_contexts(*tables))
                .whatami(whatami)
                .in_interceptors(std::move(ingress))
                .build();
    data.faces.insert_or_assign(id, state);
    state->set_interceptors_from_factories(data.interceptors, data.interceptors_version.load(std::memory_order_acquire));
    QLOG(debug, detail::gateway::kTarget, "New {}", state->to_string());
    QUREL_ASSERT(tables->hats.contains(region), detail::gateway::kNoHatForRegion);
    auto split = tables->hats.partition_mut(region);
    DispatchContext ctx{tables_, data, state, sink, *ctrl};
    QResult<void> result = split->own->new_transport_unicast_face(ctx, transport, split->others);
    if (!result) {
      // The transport gets no callback after a failure, so no close would ever come for this
      // face: close it here, before anyone can route to it.
      split->own->close_face(ctx);
      data.faces.erase(id);
      sink.clear();
      return std::unexpected(std::move(result).error());
    }
  }
  sink.deliver();
  return Face(tables_, std::move(state));
}

QResult<Face> Gateway::new_transport_multicast(const transport::TransportMulticast& group, const Region& region,
                                               std::shared_ptr<primitives::EPrimitives> primitives) {
  QTRY(group.get_inner());
  static const protocol::QurelIdProto kGroupQid = *protocol::QurelIdProto::from_str("1");
  auto ctrl = tables_->ctrl_lock.lock(kCtrlLockPoisoned);
  auto tables = tables_->tables.write(kTablesLockPoisoned);
  TablesData& data = tables->data;
  const FaceId id = data.face_counter++;
  auto state = FaceStateBuilder(id, kGroupQid, region, Bound::North, std::move(primitives),
                                detail::gateway::new_face_contexts(*tables))
                   .mcast_group(std::make_shared<const transport::TransportMulticast>(group))
                   .in_interceptors(make_ingress_slot())
                   .build();
  state->set_interceptors_from_factories(data.interceptors, data.interceptors_version.load(std::memory_order_acquire));
  QLOG(debug, detail::gateway::kTarget, "New {}", state->to_string());
  detail::gateway::add_group_face(*tables, state, &HatTablesData::group_faces);
  return Face(tables_, std::move(state));
}

Face Gateway::new_peer_multicast(const protocol::QurelIdProto& qid, protocol::WhatAmI whatami, const Region& region,
                                 Bound bound, const transport::TransportMulticast& group,
                                 std::shared_ptr<primitives::EPrimitives> primitives, IngressSlot ingress) {
  auto ctrl = tables_->ctrl_lock.lock(kCtrlLockPoisoned);
  auto tables = tables_->tables.write(kTablesLockPoisoned);
  TablesData& data = tables->data;
  const FaceId id = data.face_counter++;
  auto state = FaceStateBuilder(id, qid, region, bound, std::move(primitives), detail::gateway::new_face_contexts(*tables))
                   .whatami(whatami)
                   .mcast_group(std::make_shared<const transport::TransportMulticast>(group))
                   .in_interceptors(std::move(ingress))
                   .build();
  state->set_interceptors_from_factories(data.interceptors, data.interceptors_version.load(std::memory_order_acquire));
  QLOG(debug, detail::gateway::kTarget, "New {}", state->to_string());
  detail::gateway::add_group_face(*tables, state, &HatTablesData::group_peer_faces);
  return Face(tables_, std::move(state));
}

GatewayBuilder::GatewayBuilder(const config::ExpandedConfig& config)
    : config_(config), make_interceptors_(interceptor_factories) {}

GatewayBuilder& GatewayBuilder::hlc(std::shared_ptr<protocol::HLC> hlc) {
  hlc_ = std::move(hlc);
  return *this;
}

GatewayBuilder& GatewayBuilder::hat_factory(HatFactory factory) {
  hat_factory_ = std::move(factory);
  return *this;
}

GatewayBuilder& GatewayBuilder::make_interceptors(TablesData::MakeInterceptors make) {
  make_interceptors_ = std::move(make);
  return *this;
}

QResult<Gateway> GatewayBuilder::build() {
  if (!hat_factory_) {
    return std::unexpected(QERR("no routing strategy factory was given to the gateway builder"));
  }
  const protocol::WhatAmI mode = config_.mode();
  const std::vector<Region> regions = gateway_regions(mode, config_->gateway);
  if (log::enabled(detail::gateway::kTarget, log::Level::debug)) {
    std::vector<std::string> names;
    for (const Region& region : regions) names.push_back(region.debug_string());
    QLOG(debug, detail::gateway::kTarget, "regions=[{}]", fmt::join(names, ", "));
  }
  Tables::Hats hats;
  RegionMap<HatTablesData> hat_data;
  for (const Region& region : regions) {
    const HatKind kind = hat_kind_of(mode, region);
    std::unique_ptr<hat::HatTrait> hat = hat_factory_(kind, region);
    if (!hat) {
      return std::unexpected(QERR("the routing strategy factory made no {} strategy for region {}",
                                  hat_kind_name(kind), region));
    }
    hats.insert(region, std::move(hat));
    hat_data.insert(region, HatTablesData{});
  }
  TablesData data = QTRY(TablesData::create(config_.id(), hlc_, config_.config(), std::move(hat_data),
                                            make_interceptors_));
  return Gateway(std::make_shared<TablesLock>(Tables(std::move(data), std::move(hats))));
}

}  // namespace qurel::net::routing
