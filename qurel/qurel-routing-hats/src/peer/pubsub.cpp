// The peer strategy's subscribers and data routes. Data that came from a face of the region
// goes back into the region only through its multicast groups; data of the other regions goes
// to the region's subscribers and, toward North, to the faces that may hold subscribers this
// node has not heard of yet (an unfinalized subscriber interest, an open initial interest).
#include <qurel/log/log.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/peer.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/route.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "common/hat_span.hpp"
#include "common/replaced_declarations.hpp"
#include "peer/peer_ops.hpp"

namespace qurel::net::routing::hat::peer {

namespace {

constexpr const char* kPubsubTarget = "qurel::net::routing::hat::peer::pubsub";

const log::Target& pubsub_target() {
  static const log::Target target{kPubsubTarget};
  return target;
}

std::string data_route_text(const DataRoute& route) {
  std::string text = "[";
  for (const Direction& dir : route) {
    if (text.size() > 1) text += ", ";
    text += dir.debug_string();
  }
  return text + "]";
}

}  // namespace

SharedDataRoute Hat::compute_data_route(const TablesData& tables, const Region& src_region, RoutingExpr& expr,
                                        NodeId) const {
  const Region& region = served_region();
  HatSpan span(pubsub_target(), log::Level::debug);
  if (span.on()) span.open("compute_data_route", {{"self", region.to_string()}, {"expr", ops::routed_text(expr)}});
  RouteBuilder<Direction> route;
  const std::optional<keyexpr> key = expr.key_expr();
  if (!key) {
    SharedDataRoute empty = std::move(route).build();
    span.ret("[]");
    return empty;
  }
  const bool log_dst = pubsub_target().enabled(log::Level::debug);
  auto event = [&](const FaceState& face, std::string_view mark) {
    if (log_dst) pubsub_target().write(log::Level::debug, fmt::format("dst={} {}=true", face.to_string(), mark));
  };
  auto entry = [&](const std::shared_ptr<FaceState>& face) {
    return Direction{face, best_key(expr, face->id), 0};
  };
  // A peer never relays inside its region.
  if (src_region != region) {
    ops::for_each_routed_match(tables, expr, *key, [&](const std::shared_ptr<Resource>& match) {
      for (const auto& [id, fctx] : match->face_ctxs) {
        if (!fctx->subscriber || fctx->face->region != region) continue;
        route.insert(id, [&, &fctx = fctx] {
          event(*fctx->face, "dst.has_subscriber");
          return entry(fctx->face);
        });
      }
    });
    if (region.is_north() && !src_region.is_north()) {
      const std::shared_ptr<Resource>& routed = expr.resource();
      for (const auto& [id, face] : tables.faces) {
        if (face->region != region || face->bound != Bound::South) continue;
        route.try_insert(id, [&, &face = face]() -> std::optional<Direction> {
          if (routed) {
            const std::shared_ptr<FaceContext>* fctx = routed->face_ctxs.get(face->id);
            if (fctx != nullptr && (*fctx)->subscriber_interest_finalized) return std::nullopt;
          }
          event(*face, "dst.has_unfinalized_subscriber_interest");
          return entry(face);
        });
      }
      for (const auto& [id, face] : tables.faces) {
        if (face->region != region || face->bound != Bound::North || !ops::initial_interest_open(*face)) continue;
        event(*face, "dst.has_unfinalized_initial_interest");
        route.insert(id, [&, &face = face] { return entry(face); });
      }
    }
  }
  const HatTablesData* data = tables.hats.get(region);
  QUREL_ASSERT(data != nullptr, "the tables have strategy data for every peer region");
  for (const std::shared_ptr<FaceState>& group : data->group_faces) {
    route.insert(group->id, [&] { return entry(group); });
  }
  SharedDataRoute built = std::move(route).build();
  if (span.on()) span.ret(data_route_text(*built));
  return built;
}

void Hat::register_subscriber(DispatchContext& ctx, message::EntityId id, const std::shared_ptr<Resource>& res, NodeId,
                              const SubscriberInfo&) {
  HatSpan span(pubsub_target(), log::Level::debug);
  if (span.on()) span.open("register_subscriber", {{"self", region().to_string()}, {"res", res->expr()}});
  ops::face_context(res, ctx.src_face).subscriber = true;
  HatFace& face = face_hat(*ctx.src_face);
  file_declaration(face.remote_subs, face.replaced_subs, id, res, [](const auto& sub) -> const auto& { return sub; });
  span.ret("()");
}

std::shared_ptr<Resource> Hat::unregister_subscriber(DispatchContext& ctx, message::EntityId id,
                                                     const std::shared_ptr<Resource>&, NodeId) {
  HatSpan span(pubsub_target(), log::Level::debug);
  if (span.on()) span.open("unregister_subscriber", {{"self", region().to_string()}, {"id", std::to_string(id)}});
  HatFace& face = face_hat(*ctx.src_face);
  auto found = face.remote_subs.find(id);
  if (found == face.remote_subs.end()) {
    QLOG(error, kPubsubTarget, "Unknown subscriber id={}", id);
    span.ret("None");
    return nullptr;
  }
  std::shared_ptr<Resource> res = std::move(found->second);
  face.remote_subs.erase(found);
  if (std::ranges::any_of(face.remote_subs, [&](const auto& entry) { return ResourceKeyEqual{}(entry.second, res); })) {
    QLOG(debug, kPubsubTarget, "Duplicated subscriber id={} res={}", id, res->expr());
    span.ret("None");
    return nullptr;
  }
  if (auto* fctx = res->face_ctxs.get(ctx.src_face->id)) (*fctx)->subscriber = false;
  if (span.on()) span.ret(fmt::format("Some({})", res->expr()));
  return res;
}

ResourceSet Hat::unregister_face_subscribers(DispatchContext& ctx) {
  HatSpan span(pubsub_target(), log::Level::debug);
  if (span.on()) span.open("unregister_face_subscribers", {{"self", region().to_string()}});
  HatFace& face = face_hat(*ctx.src_face);
  ResourceSet gone;
  for (auto& [id, res] : face.remote_subs) {
    if (auto* fctx = res->face_ctxs.get(ctx.src_face->id)) (*fctx)->subscriber = false;
    gone.insert(std::move(res));
  }
  face.remote_subs.clear();
  drain_replaced(face.replaced_subs, gone, [&](const std::shared_ptr<Resource>& res) {
    if (auto* fctx = res->face_ctxs.get(ctx.src_face->id)) (*fctx)->subscriber = false;
  });
  if (span.on()) span.ret(fmt::format("{} resources", gone.size()));
  return gone;
}

void Hat::propagate_subscriber(DispatchContext& ctx, const std::shared_ptr<Resource>& res,
                               const std::optional<SubscriberInfo>& other_info) {
  HatSpan span(pubsub_target(), log::Level::debug);
  if (span.on()) {
    span.open("propagate_subscriber", {{"self", region().to_string()},
                                       {"res", res->expr()},
                                       {"other_info", other_info ? "Some(SubscriberInfo)" : "None"}});
  }
  // Only other regions' subscribers are advertised into the region.
  if (other_info) {
    for (const std::shared_ptr<FaceState>& dst : owned_faces(ctx.tables)) maybe_propagate_subscriber(ctx, dst, res);
    const HatTablesData* data = ctx.tables.hats.get(served_region());
    QUREL_ASSERT(data != nullptr, "the tables have strategy data for every peer region");
    for (const std::shared_ptr<FaceState>& group : data->group_faces) {
      ops::send(ctx, pubsub_target(), group, message::DeclareSubscriber{0, message::WireExpr::from_key(res->expr())},
                res->expr());
    }
  }
  span.ret("()");
}

void Hat::maybe_propagate_subscriber(DispatchContext& ctx, const std::shared_ptr<FaceState>& dst,
                                     const std::shared_ptr<Resource>& res) const {
  HatFace& face = face_hat(*dst);
  if (face.local_subs.simple(res) != nullptr) return;
  LocalSubscribers::InterestIds ids;
  if (dst->region.is_north()) {
    ids.insert(0);  // the initial interest
  } else {
    bool selected = false;
    for (const auto& [interest_id, interest] : face.remote_interests) {
      if (!interest.opts.subscribers_set() || !ops::interest_covers(interest, res)) continue;
      selected = true;
      if (!interest.opts.aggregate_set()) ids.insert(interest_id);
    }
    if (!selected) return;
  }
  auto [id, reports] = face.local_subs.insert_simple_resource(res, [&] { return face.take_id(); }, ids);
  for (const auto& report : reports) {
    ops::send(ctx, pubsub_target(), dst, message::DeclareSubscriber{report.id, Resource::decl_key(report.res, dst, ctx.sink)},
              report.res->expr());
  }
}

void Hat::unpropagate_subscriber(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  HatSpan span(pubsub_target(), log::Level::debug);
  if (span.on()) span.open("unpropagate_subscriber", {{"self", region().to_string()}, {"res", res->expr()}});
  // The region was never told of its own faces' subscribers.
  if (!owns(*ctx.src_face)) {
    for (const std::shared_ptr<FaceState>& face : owned_faces(ctx.tables)) maybe_unpropagate_subscriber(ctx, face, res);
  }
  span.ret("()");
}

void Hat::maybe_unpropagate_subscriber(DispatchContext& ctx, const std::shared_ptr<FaceState>& face,
                                       const std::shared_ptr<Resource>& res) const {
  for (const auto& withdrawal : face_hat(*face).local_subs.remove_simple_resource(res)) {
    ops::send(ctx, pubsub_target(), face, message::UndeclareSubscriber{withdrawal.id, message::WireExpr::empty()},
              withdrawal.res->expr());
  }
}

bool Hat::remote_subscribers_of(const TablesData&, const std::shared_ptr<Resource>& res) const {
  HatSpan span(pubsub_target(), log::Level::trace);
  if (span.on()) span.open("remote_subscribers_of", {{"self", region().to_string()}, {"res", res->expr()}});
  const bool found = std::ranges::any_of(
      res->face_ctxs, [&](const auto& entry) { return entry.second->subscriber && owns(*entry.second->face); });
  span.ret(found ? "Some(SubscriberInfo)" : "None");
  return found;
}

ResourceMap<SubscriberInfo> Hat::remote_subscribers_matching(const TablesData& tables,
                                                             const std::shared_ptr<Resource>& res) const {
  HatSpan span(pubsub_target(), log::Level::trace);
  if (span.on()) {
    span.open("remote_subscribers_matching", {{"self", region().to_string()}, {"res", ops::res_text(res)}});
  }
  ResourceMap<SubscriberInfo> found;
  for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    for (const auto& [id, sub] : face_hat(*face).remote_subs) {
      if (!res || Resource::matches(res, sub)) found.emplace(sub, SubscriberInfo{});
    }
  }
  if (span.on()) span.ret(fmt::format("{} resources", found.size()));
  return found;
}

ResourceMap<Sources> Hat::sourced_subscribers(const TablesData& tables) const {
  HatSpan span(pubsub_target(), log::Level::debug);
  if (span.on()) span.open("sourced_subscribers", {{"self", region().to_string()}});
  ResourceMap<Sources> sources;
  for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    for (const auto& [id, sub] : face_hat(*face).remote_subs) sources[sub].peers.push_back(face->qid);
  }
  if (span.on()) span.ret(fmt::format("{} resources", sources.size()));
  return sources;
}

ResourceMap<Sources> Hat::sourced_publishers(const TablesData& tables) const {
  HatSpan span(pubsub_target(), log::Level::debug);
  if (span.on()) span.open("sourced_publishers", {{"self", region().to_string()}});
  ResourceMap<Sources> sources;
  for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    for (const auto& [id, interest] : face_hat(*face).remote_interests) {
      if (interest.opts.subscribers_set() && interest.res) sources[interest.res].peers.push_back(face->qid);
    }
  }
  if (span.on()) span.ret(fmt::format("{} resources", sources.size()));
  return sources;
}

}  // namespace qurel::net::routing::hat::peer
