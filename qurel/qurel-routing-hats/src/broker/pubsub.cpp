// The broker's subscribers: what its faces declare, what it tells faces that asked, the data
// routes of its region and the matching status of a session's publisher.
#include <qurel/log/log.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/broker.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/route.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/tables.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "broker/broker_ops.hpp"
#include "common/hat_span.hpp"
#include "common/replaced_declarations.hpp"

namespace qurel::net::routing::hat::broker {

namespace {

const log::Target& pubsub_target() {
  static const log::Target target{"qurel::net::routing::hat::broker::pubsub"};
  return target;
}

// Whether `face` declared a subscriber on a resource that `res` matches.
bool subscribes_matching(const HatFace& face, const std::shared_ptr<Resource>& res) {
  return std::ranges::any_of(face.remote_subs, [&](const auto& entry) { return Resource::matches(res, entry.second); });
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

SharedDataRoute Hat::compute_data_route(const TablesData& tables, const Region&, RoutingExpr& expr, NodeId) const {
  HatSpan span(pubsub_target(), log::Level::debug);
  if (span.on()) span.open("compute_data_route", {{"self", region_.to_string()}, {"expr", ops::routed_text(expr)}});
  RouteBuilder<Direction> route;
  if (const std::optional<keyexpr> key = expr.key_expr()) {
    const bool log_dst = pubsub_target().enabled(log::Level::debug);
    ops::for_each_routed_match(tables, expr, *key, [&](const std::shared_ptr<Resource>& match) {
      for (const auto& [id, fctx] : match->face_ctxs) {
        if (!fctx->subscriber || !owns(*fctx->face)) continue;
        route.insert(id, [&, id = id, &fctx = fctx] {
          if (log_dst) {
            pubsub_target().write(log::Level::debug,
                                  fmt::format("dst={} dst.has_subscriber=true", fctx->face->to_string()));
          }
          return Direction{fctx->face, best_key(expr, id), 0};
        });
      }
    });
  }
  SharedDataRoute built = std::move(route).build();
  if (span.on()) span.ret(data_route_text(*built));
  return built;
}

void Hat::register_subscriber(DispatchContext& ctx, message::EntityId id, const std::shared_ptr<Resource>& res, NodeId,
                              const SubscriberInfo&) {
  HatSpan span(pubsub_target(), log::Level::debug);
  if (span.on()) span.open("register_subscriber", {{"self", region_.to_string()}, {"res", res->expr()}});
  ops::face_context(res, ctx.src_face).subscriber = true;
  HatFace& face = face_hat(*ctx.src_face);
  file_declaration(
      face.remote_subs, face.replaced_subs, id, res, [](const auto& sub) -> const auto& { return sub; });
  span.ret("()");
}

std::shared_ptr<Resource> Hat::unregister_subscriber(DispatchContext& ctx, message::EntityId id,
                                                     const std::shared_ptr<Resource>&, NodeId) {
  HatSpan span(pubsub_target(), log::Level::debug);
  if (span.on()) span.open("unregister_subscriber", {{"self", region_.to_string()}});
  HatFace& face = face_hat(*ctx.src_face);
  auto found = face.remote_subs.find(id);
  if (found == face.remote_subs.end()) {
    QLOG(error, "qurel::net::routing::hat::broker::pubsub", "Unknown subscriber id={}", id);
    span.ret("None");
    return nullptr;
  }
  std::shared_ptr<Resource> res = std::move(found->second);
  face.remote_subs.erase(found);
  const bool duplicated =
      std::ranges::any_of(face.remote_subs, [&](const auto& entry) { return ResourceKeyEqual{}(entry.second, res); });
  if (duplicated) {
    QLOG(debug, "qurel::net::routing::hat::broker::pubsub", "Duplicated subscriber id={} res={}", id, res->expr());
    span.ret("None");
    return nullptr;
  }
  if (auto* fctx = res->face_ctxs.get(ctx.src_face->id)) (*fctx)->subscriber = false;
  if (span.on()) span.ret(fmt::format("Some({})", res->expr()));
  return res;
}

ResourceSet Hat::unregister_face_subscribers(DispatchContext& ctx) {
  HatSpan span(pubsub_target(), log::Level::debug);
  if (span.on()) span.open("unregister_face_subscribers", {{"self", region_.to_string()}});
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
    span.open("propagate_subscriber", {{"self", region_.to_string()},
                                       {"res", res->expr()},
                                       {"other_info", other_info ? "Some(SubscriberInfo)" : "None"}});
  }
  std::vector<FaceId> holders;
  for (const auto& fctx : owned_face_contexts(*res)) {
    if (fctx->subscriber) holders.push_back(fctx->face->id);
  }
  for (const std::shared_ptr<FaceState>& dst : owned_faces(ctx.tables)) {
    if (dst->id == ctx.src_face->id) continue;
    // Told only when a source other than the face itself exists.
    const bool other_source =
        other_info.has_value() || std::ranges::any_of(holders, [&](FaceId holder) { return holder != dst->id; });
    if (other_source) maybe_propagate_subscriber(ctx, dst, res);
  }
  span.ret("()");
}

void Hat::maybe_propagate_subscriber(DispatchContext& ctx, const std::shared_ptr<FaceState>& dst,
                                     const std::shared_ptr<Resource>& res) const {
  HatFace& face = face_hat(*dst);
  if (face.local_subs.simple(res) != nullptr) return;
  bool selected = false;
  LocalSubscribers::InterestIds ids;
  for (const auto& [interest_id, interest] : face.remote_interests) {
    if (!interest.opts.subscribers_set() || !ops::interest_covers(interest, res)) continue;
    selected = true;
    if (!interest.opts.aggregate_set()) ids.insert(interest_id);
  }
  if (!selected) return;
  auto [id, reports] = face.local_subs.insert_simple_resource(
      res, [&] { return ops::take_id(face); }, ids);
  for (const auto& report : reports) {
    ops::send(ctx, pubsub_target(), dst, message::DeclareSubscriber{report.id, Resource::decl_key(report.res, dst, ctx.sink)},
              report.res->expr());
  }
}

void Hat::unpropagate_subscriber(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  HatSpan span(pubsub_target(), log::Level::debug);
  if (span.on()) span.open("unpropagate_subscriber", {{"self", region_.to_string()}, {"res", res->expr()}});
  for (const std::shared_ptr<FaceState>& face : owned_faces(ctx.tables)) {
    if (face->id != ctx.src_face->id) maybe_unpropagate_subscriber(ctx, face, res);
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

void Hat::unpropagate_last_non_owned_subscriber(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  HatSpan span(pubsub_target(), log::Level::debug);
  if (span.on()) {
    span.open("unpropagate_last_non_owned_subscriber", {{"self", region_.to_string()}, {"res", res->expr()}});
  }
  std::shared_ptr<FaceState> last;
  std::size_t holders = 0;
  for (const auto& fctx : owned_face_contexts(*res)) {
    if (!fctx->subscriber) continue;
    ++holders;
    last = fctx->face;
  }
  if (holders == 1) maybe_unpropagate_subscriber(ctx, last, res);
  span.ret("()");
}

bool Hat::remote_subscribers_of(const TablesData&, const std::shared_ptr<Resource>& res) const {
  HatSpan span(pubsub_target(), log::Level::trace);
  if (span.on()) span.open("remote_subscribers_of", {{"self", region_.to_string()}, {"res", res->expr()}});
  bool found = false;
  for (const auto& [id, fctx] : res->face_ctxs) {
    if (fctx->subscriber && owns(*fctx->face)) {
      found = true;
      break;
    }
  }
  span.ret(found ? "Some(SubscriberInfo)" : "None");
  return found;
}

ResourceMap<SubscriberInfo> Hat::remote_subscribers_matching(const TablesData& tables,
                                                             const std::shared_ptr<Resource>& res) const {
  HatSpan span(pubsub_target(), log::Level::trace);
  if (span.on()) {
    span.open("remote_subscribers_matching", {{"self", region_.to_string()}, {"res", res ? res->expr() : "None"}});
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
  if (span.on()) span.open("sourced_subscribers", {{"self", region_.to_string()}});
  ResourceMap<Sources> sources;
  for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    for (const auto& [id, sub] : face_hat(*face).remote_subs) sources[sub].clients.push_back(face->qid);
  }
  if (span.on()) span.ret(fmt::format("{} resources", sources.size()));
  return sources;
}

ResourceMap<Sources> Hat::sourced_publishers(const TablesData& tables) const {
  HatSpan span(pubsub_target(), log::Level::debug);
  if (span.on()) span.open("sourced_publishers", {{"self", region_.to_string()}});
  ResourceMap<Sources> sources;
  for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    for (const auto& [id, interest] : face_hat(*face).remote_interests) {
      if (interest.opts.subscribers_set() && interest.res) sources[interest.res].clients.push_back(face->qid);
    }
  }
  if (span.on()) span.ret(fmt::format("{} resources", sources.size()));
  return sources;
}

bool Hat::remote_subscriber_matching_status(const TablesData& tables, const FaceState& src_face,
                                            const OtherHatsView& others, Locality locality, keyexpr key_expr) const {
  HatSpan span(pubsub_target(), log::Level::debug);
  if (span.on()) {
    span.open("remote_subscriber_matching_status", {{"self", region_.to_string()},
                                                    {"src_face", src_face.to_string()},
                                                    {"locality", std::string(locality_name(locality))},
                                                    {"key_expr", std::string(key_expr.as_str())}});
  }
  std::shared_ptr<Resource> node = Resource::get_resource_ref(tables.root_res, key_expr.as_str());
  if (!node) {
    QLOG(error, "qurel::net::routing::hat::broker::pubsub", "Unknown matching status resource keyexpr={}",
         key_expr.as_str());
    span.ret("false");
    return false;
  }
  bool matching = false;
  if (locality == Locality::SessionLocal) {
    matching = subscribes_matching(face_hat(src_face), node);
  } else {
    for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
      if (locality == Locality::Remote && face->id == src_face.id) continue;
      if (subscribes_matching(face_hat(*face), node)) {
        matching = true;
        break;
      }
    }
    others.for_each([&](const Region&, const HatTrait* other) {
      if (!matching && !other->remote_subscribers_matching(tables, node).empty()) matching = true;
    });
  }
  span.ret(matching ? "true" : "false");
  return matching;
}

}  // namespace qurel::net::routing::hat::broker
