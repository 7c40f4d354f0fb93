// The peer strategy's state, start-up, faces and link-state messages, its fixed answers and
// the gatherings over its owned faces.
#include <qurel/config/config.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/protocol/autoconnect.hpp>
#include <qurel/net/protocol/gossip.hpp>
#include <qurel/net/protocol/linkstate.hpp>
#include <qurel/net/protocol/network.hpp>
#include <qurel/net/protocol/start_conditions.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/peer.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/runtime_handle.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#include <source_location>
#include <utility>

#include "common/graph_dot.hpp"
#include "common/hat_span.hpp"
#include "peer/peer_ops.hpp"

namespace qurel::net::routing::hat::peer {

namespace {

const log::Target& peer_target() {
  static const log::Target target{"qurel::net::routing::hat::peer"};
  return target;
}

constexpr std::string_view kNoPeerFace = "every face has a peer HatFace in the slot of each peer region";

[[noreturn]] void unreachable() {
  ::qurel::detail::assert_failed("internal error: entered unreachable code", "false", std::source_location::current());
}

// The gossip settings as init reads them, defaults applied.
struct GossipSettings {
  bool enabled = true;
  bool explicitly_disabled = false;
  bool multihop = false;
  protocol::WhatAmIMatcher target;
  bool wait_declares = true;
};

GossipSettings read_gossip_settings(const config::ExpandedConfig& config) {
  const config::GossipConf& gossip = config->scouting.gossip;
  const protocol::WhatAmI mode = config.mode();
  GossipSettings settings;
  settings.explicitly_disabled = gossip.enabled.has_value() && !*gossip.enabled;
  settings.enabled = !settings.explicitly_disabled;
  settings.multihop = gossip.multihop.value_or(false);
  std::optional<protocol::WhatAmIMatcher> target = config::for_mode(gossip.target, mode);
  if (!target) {
    target = mode == protocol::WhatAmI::Client
                 ? protocol::WhatAmIMatcher::empty()
                 : protocol::WhatAmIMatcher::empty().with(protocol::WhatAmI::Router).with(protocol::WhatAmI::Peer);
  }
  settings.target = *target;
  settings.wait_declares = config->open.return_conditions.declares.value_or(true);
  return settings;
}

}  // namespace

Hat::Hat(const Region& region) : state_(Unstarted{region}) {
  HatSpan span(peer_target(), log::Level::trace);
  if (span.on()) span.open("new", {{"region", region.to_string()}});
  span.ret("()");
}

Hat::~Hat() = default;

const net_protocol::Network* Hat::network() const {
  const auto* linkstate = std::get_if<Linkstate>(&state_);
  return linkstate != nullptr ? linkstate->network.get() : nullptr;
}

const net_protocol::Gossip* Hat::gossip() const {
  const auto* north = std::get_if<NorthGossip>(&state_);
  return north != nullptr ? north->gossip.get() : nullptr;
}

namespace {

// The outbox of the peer's link-state lists (its gossip's or its network's), if it has one.
net_protocol::LinkStateOutbox* outbox_of(const Hat& hat) {
  if (const net_protocol::Network* network = hat.network()) return &network->outbox();
  if (const net_protocol::Gossip* gossip = hat.gossip()) return &gossip->outbox();
  return nullptr;
}

// Hands the lists made during this operation to its sink: they leave once the lock is released.
void defer_link_states(const Hat& hat, DispatchContext& ctx) {
  if (net_protocol::LinkStateOutbox* outbox = outbox_of(hat)) outbox->defer_into(ctx.sink);
}

}  // namespace

const Region& Hat::served_region() const {
  // Never destroyed: the runtime's threads may still read it while the exit destroys statics.
  static const auto& north = *new Region(Region::north());
  if (std::holds_alternative<NorthGossip>(state_)) return north;
  if (const auto* linkstate = std::get_if<Linkstate>(&state_)) return linkstate->region;
  unreachable();
}

std::vector<std::shared_ptr<FaceState>> Hat::owned_faces(const TablesData& tables) const {
  const Region& region = served_region();
  std::vector<std::shared_ptr<FaceState>> owned;
  for (const auto& [id, face] : tables.faces) {
    if (face->region == region) owned.push_back(face);
  }
  return owned;
}

HatFace& Hat::face_hat(FaceState& face) const { return face.hat_face<HatFace>(served_region(), kNoPeerFace); }

const HatFace& Hat::face_hat(const FaceState& face) const {
  return face.hat_face<HatFace>(served_region(), kNoPeerFace);
}

std::vector<std::shared_ptr<FaceState>> Hat::forward_selection(const TablesData& tables, FaceId src,
                                                               const std::shared_ptr<FaceState>& extra) const {
  std::vector<std::shared_ptr<FaceState>> selected;
  for (std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    if (face->id != src && face->bound == Bound::North && ops::initial_interest_open(*face)) {
      selected.push_back(std::move(face));
    }
  }
  if (extra) selected.push_back(extra);
  return selected;
}

std::vector<std::shared_ptr<FaceState>> Hat::upstream_selection(const TablesData& tables) const {
  std::vector<std::shared_ptr<FaceState>> selected;
  for (std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    if (face->bound == Bound::South) selected.push_back(std::move(face));
  }
  return selected;
}

QResult<void> Hat::init(TablesData& tables, std::shared_ptr<RuntimeHandle> runtime) {
  QUREL_ASSERT(runtime != nullptr, "the peer strategy is started with its runtime");
  GossipSettings settings;
  std::optional<net_protocol::AutoConnect> autoconnect;
  {
    // The copy of the configuration is dropped before the graph is built.
    const config::ExpandedConfig config = runtime->config();
    settings = read_gossip_settings(config);
    if (settings.target.matches(protocol::WhatAmI::Client)) {
      return std::unexpected(QError("\"client\" is not allowed as gossip target"));
    }
    autoconnect = settings.explicitly_disabled
                      ? net_protocol::AutoConnect::disabled(tables.qid)
                      : net_protocol::AutoConnect::gossip(config.config(), config.mode(), tables.qid);
  }
  const auto* unstarted = std::get_if<Unstarted>(&state_);
  if (unstarted == nullptr) unreachable();
  const Region region = unstarted->region;
  if (!region.is_north()) {
    net_protocol::NetworkOptions options{.name = "[Gossip]",
                                         .full_linkstate = false,
                                         .gossip = settings.enabled,
                                         .gossip_multihop = settings.multihop,
                                         .gossip_target = settings.target,
                                         .link_weights = {},
                                         .is_gateway = true};
    state_ = Linkstate{
        std::make_unique<net_protocol::Network>(std::move(options), tables.qid, runtime, std::move(*autoconnect)),
        region};
  } else if (settings.explicitly_disabled) {
    QLOG(warn, "qurel::net::routing::hat::peer", "Gossip is disabled: cannot de-duplicate data traversing region gateways");
    state_ = NorthGossip{nullptr};
  } else if (!settings.multihop) {
    state_ = NorthGossip{std::make_unique<net_protocol::Gossip>("[Gossip]", tables.qid, runtime, settings.target,
                                                                std::move(*autoconnect), settings.wait_declares)};
  } else {
    net_protocol::NetworkOptions options{.name = "[Gossip]",
                                         .full_linkstate = false,
                                         .gossip = true,
                                         .gossip_multihop = true,
                                         .gossip_target = settings.target,
                                         .link_weights = {},
                                         .is_gateway = false};
    state_ = Linkstate{
        std::make_unique<net_protocol::Network>(std::move(options), tables.qid, runtime, std::move(*autoconnect)),
        region};
  }
  // Every operation that drives it runs under the tables write lock and defers its lists.
  if (net_protocol::LinkStateOutbox* outbox = outbox_of(*this)) outbox->hold();
  return {};
}

std::unique_ptr<hat::HatFace> Hat::new_face() { return std::make_unique<HatFace>(); }

std::unique_ptr<hat::HatContext> Hat::new_resource() { return std::make_unique<HatContext>(); }

std::optional<Remote> Hat::new_remote(const std::shared_ptr<FaceState>& face, NodeId) { return Remote(face); }

QResult<void> Hat::new_local_face(DispatchContext&, const std::shared_ptr<TablesLock>&) {
  return std::unexpected(QError("Local sessions should not be bound to peer hats"));
}

QResult<void> Hat::new_transport_unicast_face(DispatchContext& ctx, const transport::TransportUnicast& transport,
                                              OtherHats& others) {
  const Region& region = served_region();
  HatSpan span(peer_target(), log::Level::debug);
  if (span.on()) {
    span.open("new_transport_unicast_face", {{"self", region.to_string()}, {"src", ctx.src_face->to_string()}});
  }
  FaceState& face = *ctx.src_face;
  if (auto* linkstate = std::get_if<Linkstate>(&state_)) {
    face_hat(face).link_id = linkstate->network->add_link(transport);
  } else if (auto* gossip = std::get_if<NorthGossip>(&state_); gossip->gossip) {
    face_hat(face).link_id = gossip->gossip->add_link(transport, face.bound);
  }
  defer_link_states(*this, ctx);
  const bool do_initial_interest = face.region.is_north() && face.bound == Bound::North;
  QLOG(debug, "qurel::net::routing::hat::peer", "do_initial_interest={}", do_initial_interest);
  if (do_initial_interest) {
    face.local_interests.insert_or_assign(
        0, InterestState{face.id,
                         message::InterestOptions::all(),
                         nullptr, false});
  }
  repropagate_interests(ctx, others);
  repropagate_subscribers(ctx, others);
  repropagate_queryables(ctx, others);
  repropagate_tokens(ctx, others);
  disable_all_routes(ctx.tables);
  if (do_initial_interest) {
    ops::send(ctx, peer_target(), ctx.src_face, message::DeclareFinal{}, std::nullopt, 0);
  }
  span.ret("Ok(())");
  return {};
}

void Hat::repropagate_interests(DispatchContext& ctx, OtherHats& others) const {
  HatSpan span(peer_target(), log::Level::debug);
  span.open("repropagate_interests", {});
  const std::shared_ptr<FaceState>& face = ctx.src_face;
  if (face->bound == Bound::South) {
    HatFace& hat = face_hat(*face);
    others.for_each([&](const Region& region, HatTrait* other) {
      if (other == nullptr || region.is_north()) return;
      for (const RemoteInterest& interest : other->remote_interests(ctx.tables)) {
        const message::InterestId id = hat.take_id();
        face->local_interests.insert_or_assign(id, InterestState{face->id, interest.opts, interest.res, false});
        ops::send_interest(
            ctx, *face,
            message::Interest{.id = id,
                              .mode = message::InterestMode::CurrentFuture,
                              .options = interest.opts,
                              .wire_expr = interest.res ? std::optional(Resource::decl_key(interest.res, face, ctx.sink))
                                                        : std::nullopt,
                              .ext_qos = message::QoSType::declare(),
                              .ext_tstamp = std::nullopt,
                              .ext_nodeid = {}},
            interest.res);
      }
    });
  }
  span.ret("()");
}

void Hat::repropagate_subscribers(DispatchContext& ctx, OtherHats& others) const {
  HatSpan span(peer_target(), log::Level::debug);
  span.open("repropagate_subscribers", {});
  const std::shared_ptr<FaceState>& face = ctx.src_face;
  if (!face->region.is_north()) {
    QLOG(debug, "qurel::net::routing::hat::peer", "New south-bound peer remote; not propagating subscribers face={}",
         face->to_string());
  } else {
    others.for_each([&](const Region&, HatTrait* other) {
      if (other == nullptr) return;
      for (const auto& [res, info] : other->remote_subscribers(ctx.tables)) maybe_propagate_subscriber(ctx, face, res);
    });
  }
  span.ret("()");
}

void Hat::repropagate_queryables(DispatchContext& ctx, OtherHats& others) const {
  HatSpan span(peer_target(), log::Level::debug);
  span.open("repropagate_queryables", {});
  const std::shared_ptr<FaceState>& face = ctx.src_face;
  if (!face->region.is_north()) {
    QLOG(debug, "qurel::net::routing::hat::peer", "New south-bound peer remote; not propagating queryables face={}",
         face->to_string());
  } else {
    for (const auto& [res, info] : merged_remote_queryables(ctx.tables, others)) {
      maybe_propagate_queryable(ctx, face, res, info);
    }
  }
  span.ret("()");
}

void Hat::repropagate_tokens(DispatchContext& ctx, OtherHats& others) const {
  HatSpan span(peer_target(), log::Level::debug);
  span.open("repropagate_tokens", {});
  const std::shared_ptr<FaceState>& face = ctx.src_face;
  if (!face->region.is_north()) {
    QLOG(trace, "qurel::net::routing::hat::peer", "New south-bound peer remote; not propagating tokens face={}",
         face->to_string());
  } else {
    others.for_each([&](const Region&, HatTrait* other) {
      if (other == nullptr) return;
      for (const std::shared_ptr<Resource>& res : other->remote_tokens(ctx.tables)) {
        maybe_propagate_token(ctx, face, res);
      }
    });
  }
  span.ret("()");
}

ResourceMap<message::QueryableInfoType> merged_remote_queryables(const TablesData& tables, OtherHats& others) {
  ResourceMap<message::QueryableInfoType> merged;
  others.for_each([&](const Region&, HatTrait* other) {
    if (other == nullptr) return;
    for (const auto& [res, info] : other->remote_queryables(tables)) {
      auto [entry, inserted] = merged.emplace(res, info);
      if (!inserted) entry->second = merge_qabl_infos(entry->second, info);
    }
  });
  return merged;
}

QResult<void> Hat::handle_oam(DispatchContext& ctx, message::Oam& oam, OtherHats&) {
  HatSpan span(peer_target(), log::Level::trace);
  span.open("handle_oam", {});
  if (oam.id != message::kOamLinkStateId || !std::holds_alternative<buffers::QBuf>(oam.body)) {
    span.ret("Ok(())");
    return {};
  }
  auto* gossip = std::get_if<NorthGossip>(&state_);
  if (gossip != nullptr && !gossip->gossip) {
    span.ret("Ok(())");
    return {};
  }
  if (!started()) unreachable();
  QResult<net_protocol::LinkStateList> list = net_protocol::link_state_list_of(oam);
  if (!list) return std::unexpected(QError("failed to decode link state"));
  QLOG(trace, "qurel::net::routing::hat::peer", "linkstate={}", *list);
  // The list's numbering belongs to the link it came on: a peer reached by two links at once
  // (a reconnection that overlapped) has it on each.
  const FaceState& src = *ctx.src_face;
  const std::optional<std::size_t> link_id = face_hat(src).link_id;
  if (auto* linkstate = std::get_if<Linkstate>(&state_)) {
    (void)linkstate->network->link_states(std::move(list->link_states), src.qid, link_id);
  } else {
    gossip->gossip->link_states(std::move(list->link_states), src.qid, src.whatami, link_id);
  }
  defer_link_states(*this, ctx);
  span.ret("Ok(())");
  return {};
}

NodeId Hat::map_routing_context(const TablesData&, const FaceState&, NodeId) const { return 0; }

std::string Hat::graph_dot() const {
  if (const auto* linkstate = std::get_if<Linkstate>(&state_)) return graph_to_dot(linkstate->network->graph());
  if (const auto* gossip = std::get_if<NorthGossip>(&state_); gossip && gossip->gossip) {
    return graph_to_dot(gossip->gossip->graph());
  }
  return "graph {}";
}

std::string Hat::info() const {
  if (!started()) unreachable();
  return graph_dot();
}

void Hat::close_face(DispatchContext& ctx) {
  std::unique_ptr<hat::HatFace>* slot = ctx.src_face->hats.get(served_region());
  QUREL_ASSERT(slot != nullptr && *slot != nullptr, kNoPeerFace);
  auto* face = dynamic_cast<HatFace*>(slot->get());
  if (face == nullptr) {
    QLOG(error, kBugTarget, "Error downcasting face hat in close_face!");
    return;
  }
  face->remote_interests.clear();
  face->local_subs = {};
  face->local_qabls = {};
  face->local_tokens.clear();
  // Only this face's own link goes: another face to the same peer keeps it in the graph.
  if (const std::optional<std::size_t> link_id = std::exchange(face->link_id, std::nullopt)) {
    if (auto* linkstate = std::get_if<Linkstate>(&state_)) {
      (void)linkstate->network->remove_link_id(*link_id, ctx.src_face->qid);
    } else if (auto* gossip = std::get_if<NorthGossip>(&state_); gossip->gossip) {
      gossip->gossip->remove_link_id(*link_id, ctx.src_face->qid);
    }
    defer_link_states(*this, ctx);
  }
  // Toward North the face may sit in routes it holds no declaration for (an open initial
  // interest, bound South): only a new version drops it from the cached ones.
  disable_all_routes(ctx.tables);
}

QResult<void> Hat::update_from_config(TablesData&, const std::shared_ptr<RuntimeHandle>&) { return {}; }

LinksInfo Hat::links_info() const { return {}; }

std::optional<QurelIdProto> Hat::route_successor(const QurelIdProto&, const QurelIdProto&) const {
  return std::nullopt;
}

std::vector<SuccessorEntry> Hat::route_successors() const { return {}; }

WhatAmI Hat::mode() const { return WhatAmI::Peer; }

Region Hat::region() const { return served_region(); }

std::optional<QurelIdProto> Hat::remote_node_id_to_qid(const FaceState& face, NodeId) const { return face.qid; }

std::optional<std::vector<QurelIdProto>> Hat::gateways_of(const TablesData&, const QurelIdProto& qid) const {
  HatSpan span(peer_target(), log::Level::trace);
  if (span.on()) {
    span.open("gateways_of", {{"self", started() ? region().to_string() : std::string("Unstarted")},
                              {"qid", fmt::format("{}", qid)}});
  }
  const auto* linkstate = std::get_if<Linkstate>(&state_);
  if (linkstate == nullptr) {
    QLOG(error, kBugTarget, "Invalid peer hat");
    span.ret("None");
    return std::nullopt;
  }
  const auto& graph = linkstate->network->graph();
  std::optional<net_protocol::NodeIndex> node = graph.find_first([&](const net_protocol::Node& n) { return n.qid == qid; });
  if (!node) {
    span.ret("None");
    return std::nullopt;
  }
  const net_protocol::LinkWeights& links = graph[*node].links;
  std::vector<QurelIdProto> out;
  for (net_protocol::NodeIndex index : graph.indices()) {
    const net_protocol::Node& candidate = graph[index];
    if (candidate.is_gateway && links.contains(candidate.qid)) out.push_back(candidate.qid);
  }
  if (span.on()) span.ret(fmt::format("Some({} gateways)", out.size()));
  return out;
}

std::optional<std::vector<QurelIdProto>> Hat::gateways(const TablesData&) const {
  HatSpan span(peer_target(), log::Level::trace);
  if (span.on()) span.open("gateways", {{"self", started() ? region().to_string() : std::string("Unstarted")}});
  const auto* linkstate = std::get_if<Linkstate>(&state_);
  if (linkstate == nullptr) {
    QLOG(error, kBugTarget, "Invalid peer hat");
    span.ret("None");
    return std::nullopt;
  }
  const auto& graph = linkstate->network->graph();
  std::vector<QurelIdProto> out;
  for (net_protocol::NodeIndex index : graph.indices()) {
    if (graph[index].is_gateway) out.push_back(graph[index].qid);
  }
  if (span.on()) span.ret(fmt::format("Some({} gateways)", out.size()));
  return out;
}

bool Hat::owns(const FaceState& face) const { return face.region == served_region(); }

void Hat::disable_data_routes(const std::shared_ptr<Resource>& res) {
  Resource::clear_data_routes(res, served_region());
}

void Hat::disable_query_routes(const std::shared_ptr<Resource>& res) {
  Resource::clear_query_routes(res, served_region());
}

void Hat::disable_all_routes(TablesData& tables) {
  HatTablesData* data = tables.hats.get(served_region());
  QUREL_ASSERT(data != nullptr, "the tables have strategy data for every peer region");
  data->version = saturating_increment(data->version);
  tables.routes_version = saturating_increment(tables.routes_version);
}

}  // namespace qurel::net::routing::hat::peer

namespace qurel::net::routing::hat::peer::ops {

void send_interest(DispatchContext& ctx, FaceState& face, message::Interest msg, const std::shared_ptr<Resource>& res) {
  ctx.sink.forward_interest(face.primitives,
                            RoutingContext<message::Interest>(std::move(msg), res ? res->expr() : std::string()));
}

bool initial_interest_open(const FaceState& face) {
  auto initial = face.local_interests.find(0);
  return initial != face.local_interests.end() && !initial->second.finalized;
}

}  // namespace qurel::net::routing::hat::peer::ops
