// The router strategy's state, its base operations, its fixed interest answers and the tree
// computation.
#include <qurel/config/config.hpp>
#include <qurel/config/mode_dependent_value.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/protocol/autoconnect.hpp>
#include <qurel/net/protocol/network.hpp>
#include <qurel/net/protocol/trees_worker.hpp>
#include <qurel/net/protocol/weights.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/router.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/hat_span.hpp"
#include "router/router_parts.hpp"

namespace qurel::net::routing::hat::router {

namespace detail::router {

constexpr std::string_view kNoRouterFace = "every face has a router HatFace in the slot of each router region";

}  // namespace detail::router

namespace dr = detail::router;

Hat::Hat(const Region& region) : region_(region) {
  // The worker finds its strategy again through the region: the strategy may move into the
  // tables after this constructor.
  trees_worker_ =
      std::make_unique<net_protocol::TreesComputationWorker>([region](Tables& tables, DeclarationSink& sink) {
        std::unique_ptr<HatTrait>* hat = tables.hats.get(region);
        QUREL_ASSERT(hat != nullptr, "the tree worker's region has a strategy");
        downcast_context<Hat>(hat->get(), "the tree worker's region is served by the router strategy")
            .do_compute_trees(tables.data, sink);
      });
}

Hat::~Hat() = default;

net_protocol::Network& Hat::net() const {
  QUREL_ASSERT(network_ != nullptr, "router Network should be initialized");
  return *network_;
}

HatContext& Hat::res_hat(const Resource& res) const {
  return res.hat_ctx<HatContext>(region_, "every registered resource has a router HatContext in each router region");
}

const QurelIdProto& Hat::own_qid() const { return net().graph()[net().own_index()].qid; }

HatFace& Hat::face_hat(FaceState& face) const { return face.hat_face<HatFace>(region_, dr::kNoRouterFace); }

const HatFace& Hat::face_hat(const FaceState& face) const {
  return face.hat_face<HatFace>(region_, dr::kNoRouterFace);
}

QResult<void> Hat::init(TablesData& tables, std::shared_ptr<RuntimeHandle> runtime) {
  const config::ExpandedConfig config = runtime->config();
  const WhatAmI mode = config.mode();
  const config::GossipConf& gossip = config->scouting.gossip;
  const bool gossip_on = gossip.enabled.value_or(true);
  std::optional<protocol::WhatAmIMatcher> target = config::for_mode(gossip.target, mode);
  if (!target) {
    target = mode == WhatAmI::Client ? protocol::WhatAmIMatcher::empty()
                                     : protocol::WhatAmIMatcher::empty().with(WhatAmI::Router).with(WhatAmI::Peer);
  }
  if (target->matches(WhatAmI::Client)) return std::unexpected(QERR("\"client\" is not allowed as gossip target"));
  net_protocol::AutoConnect autoconnect = gossip_on ? net_protocol::AutoConnect::gossip(config.config(), mode, tables.qid)
                                                    : net_protocol::AutoConnect::disabled(tables.qid);
  net_protocol::NetworkOptions options;
  options.name = "[Routers Network]";
  options.full_linkstate = true;
  options.gossip = gossip_on;
  options.gossip_multihop = gossip.multihop.value_or(false);
  options.gossip_target = *target;
  options.link_weights = QTRY(net_protocol::link_weights_from_config(config->routing.router.linkstate.transport_weights));
  options.is_gateway = !region_.is_north();
  network_ = std::make_unique<net_protocol::Network>(std::move(options), tables.qid, runtime, std::move(autoconnect));
  // Every face operation runs under the tables write lock and defers the lists it made.
  network_->outbox().hold();
  return {};
}

std::unique_ptr<hat::HatFace> Hat::new_face() { return std::make_unique<HatFace>(); }

std::unique_ptr<hat::HatContext> Hat::new_resource() { return std::make_unique<HatContext>(); }

std::optional<Remote> Hat::new_remote(const std::shared_ptr<FaceState>& face, NodeId node_id) {
  std::optional<QurelIdProto> qid = get_router(*face, node_id);
  if (!qid) return std::nullopt;
  return Remote(*qid);
}

QResult<void> Hat::new_local_face(DispatchContext&, const std::shared_ptr<TablesLock>&) {
  return std::unexpected(QERR("Local sessions should not be bound to router hats"));
}

QResult<void> Hat::new_transport_unicast_face(DispatchContext& ctx, const transport::TransportUnicast& transport,
                                              OtherHats&) {
  HatSpan span(router_target(), log::Level::debug);
  if (span.on()) {
    span.open("new_transport_unicast_face", {{"self", region_.to_string()}, {"src", ctx.src_face->to_string()}});
  }
  std::optional<std::size_t> link_id = net().add_link(transport);
  face_hat(*ctx.src_face).link_id = link_id;
  // An open face of the same router keeps its place: it has the lower id.
  const auto [entry, added] = faces_by_router_.try_emplace(ctx.src_face->qid, ctx.src_face->id);
  if (!added && !face_toward(ctx.tables, ctx.src_face->qid)) entry->second = ctx.src_face->id;
  network_->outbox().defer_into(ctx.sink);
  compute_trees_async(ctx.tables_ref);
  span.ret("Ok(())");
  return {};
}

NodeId Hat::map_routing_context(const TablesData&, const FaceState& face, NodeId node_id) const {
  if (face.region != region_) return 0;
  const std::optional<std::size_t> link_id = face_hat(face).link_id;
  const auto link = link_id ? net().links().find(*link_id) : net().links().end();
  if (link == net().links().end()) {
    QLOG(error, "qurel::net::routing::hat::router", "Cannot find link {}",
         link_id ? fmt::format("{}", *link_id) : std::string("None"));
    return 0;
  }
  const auto local = link->second.local_mappings.find(node_id);
  if (local == link->second.local_mappings.end()) {
    QLOG(error, "qurel::net::routing::hat::router", "Cannot find local psid for context {} on link {}", node_id,
         *link_id);
    return 0;
  }
  // An index that does not fit a routing context names no tree a message can carry.
  return local->second <= 0xFFFF ? static_cast<NodeId>(local->second) : 0;
}

std::string Hat::info() const {
  const auto& graph = net().graph();
  std::string dot = "graph {\n";
  for (net_protocol::NodeIndex i : graph.indices()) {
    dot += fmt::format("    {} [ label = \"{}\" ]\n", i, graph[i].qid);
  }
  for (net_protocol::NodeIndex i : graph.indices()) {
    for (const auto& [other, weight] : graph.edges(i)) {
      if (other > i) dot += fmt::format("    {} -- {} [ label = \"{}\" ]\n", i, other, weight);
    }
  }
  return dot + "}\n";
}

void Hat::close_face(DispatchContext& ctx) {
  const FaceState& closing = *ctx.src_face;
  if (auto entry = faces_by_router_.find(closing.qid); entry != faces_by_router_.end() && entry->second == closing.id) {
    faces_by_router_.erase(entry);
    // Another face of this region to the same router (a reconnection that overlapped) takes over.
    for (const auto& [id, face] : ctx.tables.faces) {
      if (id != closing.id && face->region == region_ && face->qid == closing.qid) {
        faces_by_router_.emplace(closing.qid, id);
        break;
      }
    }
  }
  compute_trees_async(ctx.tables_ref);
}

std::shared_ptr<FaceState> Hat::face_toward(const TablesData& tables, const QurelIdProto& qid) const {
  const auto entry = faces_by_router_.find(qid);
  if (entry == faces_by_router_.end()) return nullptr;
  const auto face = tables.faces.find(entry->second);
  if (face == tables.faces.end() || face->second->qid != qid) return nullptr;
  return face->second;
}

QResult<void> Hat::update_from_config(TablesData&, const std::shared_ptr<RuntimeHandle>& runtime) {
  net_protocol::LinkWeights weights = QTRY(
      net_protocol::link_weights_from_config(runtime->config()->routing.router.linkstate.transport_weights));
  if (!network_) return {};
  const bool changed = network_->update_link_weights(std::move(weights));
  network_->outbox().push_kept();
  if (changed) {
    // The interface hands no tables handle here: the one of the last face operation serves.
    if (std::shared_ptr<TablesLock> tables_ref = tables_ref_.lock()) compute_trees_async(tables_ref);
  }
  return {};
}

LinksInfo Hat::links_info() const { return network_ ? network_->links_info() : LinksInfo{}; }

std::optional<QurelIdProto> Hat::route_successor(const QurelIdProto& src, const QurelIdProto& dst) const {
  const std::optional<net_protocol::NodeIndex> s = net().get_idx(src);
  const std::optional<net_protocol::NodeIndex> d = net().get_idx(dst);
  if (!s || !d) return std::nullopt;
  std::optional<SuccessorEntry> entry = net().successor_entry(*s, *d);
  if (!entry) return std::nullopt;
  return entry->successor;
}

std::vector<SuccessorEntry> Hat::route_successors() const {
  std::vector<SuccessorEntry> out;
  const std::vector<net_protocol::NodeIndex> indices = net().graph().indices();
  for (net_protocol::NodeIndex s : indices) {
    for (net_protocol::NodeIndex d : indices) {
      if (std::optional<SuccessorEntry> entry = net().successor_entry(s, d)) out.push_back(*entry);
    }
  }
  return out;
}

WhatAmI Hat::mode() const { return WhatAmI::Router; }

Region Hat::region() const { return region_; }

std::optional<QurelIdProto> Hat::remote_node_id_to_qid(const FaceState& face, NodeId node_id) const {
  return get_router(face, node_id);
}

std::optional<std::vector<QurelIdProto>> Hat::gateways_of(const TablesData&, const QurelIdProto& qid) const {
  HatSpan span(router_target(), log::Level::trace);
  if (span.on()) span.open("gateways_of", {{"self", region_.to_string()}, {"qid", fmt::format("{}", qid)}});
  const auto& graph = net().graph();
  const std::optional<net_protocol::NodeIndex> found = net().get_idx(qid);
  if (!found) {
    span.ret("None");
    return std::nullopt;
  }
  std::vector<QurelIdProto> out;
  for (net_protocol::NodeIndex i : graph.indices()) {
    if (graph[i].is_gateway && graph[*found].links.contains(graph[i].qid)) out.push_back(graph[i].qid);
  }
  if (span.on()) span.ret(fmt::format("Some({})", fmt::join(out, ", ")));
  return out;
}

std::optional<std::vector<QurelIdProto>> Hat::gateways(const TablesData&) const {
  HatSpan span(router_target(), log::Level::trace);
  if (span.on()) span.open("gateways", {{"self", region_.to_string()}});
  const auto& graph = net().graph();
  std::vector<QurelIdProto> out;
  for (net_protocol::NodeIndex i : graph.indices()) {
    if (graph[i].is_gateway) out.push_back(graph[i].qid);
  }
  if (span.on()) span.ret(fmt::format("Some({})", fmt::join(out, ", ")));
  return out;
}

bool Hat::owns(const FaceState& face) const { return face.region == region_; }

void Hat::disable_data_routes(const std::shared_ptr<Resource>& res) { Resource::clear_data_routes(res, region_); }

void Hat::disable_query_routes(const std::shared_ptr<Resource>& res) { Resource::clear_query_routes(res, region_); }

void Hat::disable_all_routes(TablesData& tables) {
  HatTablesData* data = tables.hats.get(region_);
  QUREL_ASSERT(data != nullptr, "the tables have strategy data for every router region");
  data->version = saturating_increment(data->version);
  tables.routes_version = saturating_increment(tables.routes_version);
}

// ---- Interests: routers learn each other's declarations along the trees, never by interest.

RouteInterestResult Hat::route_interest(DispatchContext&, const message::Interest&, const std::shared_ptr<Resource>&,
                                        const Remote&) {
  return RouteInterestResult::ResolvedCurrentInterest;
}

void Hat::route_interest_final(DispatchContext&, const message::Interest&, const RemoteInterest&) {}

std::optional<DeclareFinalRoute> Hat::route_declare_final(DispatchContext&, message::InterestId) {
  return std::nullopt;
}

RouteCurrentDeclareResult Hat::route_current_token(DispatchContext&, message::InterestId,
                                                   const std::shared_ptr<Resource>&) {
  return RouteCurrentDeclareResult::Noop{};
}

void Hat::send_current_subscribers(DispatchContext&, const message::Interest&, const std::shared_ptr<Resource>&,
                                   const ResourceMap<SubscriberInfo>&) {}

void Hat::send_current_queryables(DispatchContext&, const message::Interest&, const std::shared_ptr<Resource>&,
                                  const ResourceMap<message::QueryableInfoType>&) {}

void Hat::send_current_tokens(DispatchContext&, const message::Interest&, const std::shared_ptr<Resource>&,
                              const ResourceSet&) {}

void Hat::propagate_current_token(DispatchContext&, const std::shared_ptr<Resource>&, const CurrentInterest&) {}

void Hat::send_declare_final(DispatchContext&, message::InterestId, const Remote&) {}

void Hat::register_interest(DispatchContext&, const message::Interest&, const std::shared_ptr<Resource>&) {}

std::optional<RemoteInterest> Hat::unregister_interest(DispatchContext&, const message::Interest&) {
  return std::nullopt;
}

RemoteInterestSet Hat::remote_interests(const TablesData&) const { return {}; }

// ---- Tree computation.

std::optional<QurelIdProto> Hat::get_router(const FaceState& face, NodeId routing_context) const {
  const std::optional<std::size_t> link_id = face_hat(face).link_id;
  const auto link = link_id ? net().links().find(*link_id) : net().links().end();
  if (link == net().links().end()) {
    QLOG(error, "qurel::net::routing::hat::router", "Could not find corresponding link in routers network for {}",
         face.to_string());
    return std::nullopt;
  }
  const auto mapped = link->second.mappings.find(routing_context);
  if (mapped == link->second.mappings.end()) {
    QLOG(error, "qurel::net::routing::hat::router", "Received router declaration with unknown routing context id {}",
         routing_context);
    return std::nullopt;
  }
  return mapped->second;
}

void Hat::compute_trees_async(const std::shared_ptr<TablesLock>& tables_ref) {
  QLOG(trace, "qurel::net::routing::hat::router", "Schedule trees computation");
  remember_tables(tables_ref);
  const net_protocol::TreesComputationWorker::Offer offer = trees_worker_->request(tables_ref);
  if (offer != net_protocol::TreesComputationWorker::Offer::Queued) {
    QLOG(trace, "qurel::net::routing::hat::router", "Failed to schedule routing tree computation err={}",
         offer == net_protocol::TreesComputationWorker::Offer::Full ? "Full" : "Disconnected");
  }
}

void Hat::do_compute_trees(TablesData& tables, DeclarationSink& sink) {
  QLOG(trace, "qurel::net::routing::hat::router", "Compute trees");
  const std::vector<std::vector<net_protocol::NodeIndex>> new_children = net().compute_trees();
  QLOG(trace, "qurel::net::routing::hat::router", "Compute routes");
  resend_to_new_children(tables, new_children, sink);
  disable_all_routes(tables);
}

}  // namespace qurel::net::routing::hat::router
