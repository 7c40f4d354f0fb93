#include <qurel/log/log.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/client.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/route.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/tables.hpp>

#include <fmt/format.h>

#include "client/client_parts.hpp"
#include "common/hat_span.hpp"

#include <optional>
#include <string>
#include <utility>

namespace qurel::net::routing::hat::client {

namespace {

constexpr const char* kClientPubSubTarget = "qurel::net::routing::hat::client::pubsub";

const log::Target& client_pubsub_target() {
  static const log::Target target{kClientPubSubTarget};
  return target;
}

std::string client_res_field(const std::shared_ptr<Resource>& res) { return res ? res->expr() : std::string("None"); }

}  // namespace

void Hat::register_subscriber(DispatchContext& ctx, message::EntityId id, const std::shared_ptr<Resource>& res, NodeId,
                              const SubscriberInfo&) {
  HatSpan span(client_pubsub_target(), log::Level::debug);
  if (span.on()) span.open("register_subscriber", {{"self", region_.to_string()}, {"res", res->expr()}});
  face_context(res, ctx.src_face).subscriber = true;
  HatFace& face = face_hat(*ctx.src_face);
  file_entity(face.remote_subs, face.replaced_subs, id, res);
  span.ret("()");
}

std::shared_ptr<Resource> Hat::unregister_subscriber(DispatchContext& ctx, message::EntityId id,
                                                     const std::shared_ptr<Resource>& res, NodeId) {
  HatSpan span(client_pubsub_target(), log::Level::debug);
  if (span.on()) span.open("unregister_subscriber", {{"self", region_.to_string()}, {"_res", client_res_field(res)}});
  RemovedEntity removed = remove_entity(face_hat(*ctx.src_face).remote_subs, id);
  if (!removed.res) {
    QLOG(error, kClientPubSubTarget, "Unknown subscriber id={}", id);
  } else if (removed.duplicate) {
    QLOG(debug, kClientPubSubTarget, "Duplicated subscriber id={} res={}", id, removed.res->expr());
    removed.res.reset();
  } else if (FaceContext* fctx = find_face_context(*removed.res, ctx.src_face->id)) {
    fctx->subscriber = false;
  }
  span.ret(client_res_field(removed.res));
  return removed.res;
}

ResourceSet Hat::unregister_face_subscribers(DispatchContext& ctx) {
  HatSpan span(client_pubsub_target(), log::Level::debug);
  if (span.on()) span.open("unregister_face_subscribers", {{"self", region_.to_string()}});
  HatFace& face = face_hat(*ctx.src_face);
  ResourceSet removed =
      drain_entities(face.remote_subs, face.replaced_subs, ctx.src_face->id, &FaceContext::subscriber);
  span.ret(removed.size());
  return removed;
}

void Hat::propagate_subscriber(DispatchContext& ctx, const std::shared_ptr<Resource>& res,
                               const std::optional<SubscriberInfo>& other_info) {
  HatSpan span(client_pubsub_target(), log::Level::debug);
  if (span.on()) {
    span.open("propagate_subscriber", {{"self", region_.to_string()},
                                       {"res", res->expr()},
                                       {"other_info", other_info ? "Some(SubscriberInfo)" : "None"}});
  }
  if (std::shared_ptr<FaceState> up = other_info ? upstream_face(ctx.tables) : nullptr) {
    declare_upstream_once(ctx, up, face_hat(*up).local_subs, res, client_pubsub_target(), declare_subscriber_body);
  }
  span.ret("()");
}

void Hat::unpropagate_subscriber(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  HatSpan span(client_pubsub_target(), log::Level::debug);
  if (span.on()) span.open("unpropagate_subscriber", {{"self", region_.to_string()}, {"res", res->expr()}});
  std::shared_ptr<FaceState> up = upstream_face(ctx.tables);
  if (!up) {
    QLOG(debug, kClientPubSubTarget, "Client region is empty; won't unpropagate subscriber upstream");
  } else {
    undeclare_upstream(ctx, up, face_hat(*up).local_subs, res, client_pubsub_target(),
                       [](std::uint32_t id) -> message::DeclareBody {
                         return message::UndeclareSubscriber{id, message::WireExpr::empty()};
                       });
  }
  span.ret("()");
}

bool Hat::remote_subscribers_of(const TablesData&, const std::shared_ptr<Resource>& res) const {
  for (const auto& [id, fctx] : res->face_ctxs) {
    if (fctx->subscriber && owns(*fctx->face)) return true;
  }
  return false;
}

ResourceMap<SubscriberInfo> Hat::remote_subscribers_matching(const TablesData& tables,
                                                             const std::shared_ptr<Resource>& res) const {
  ResourceMap<SubscriberInfo> found;
  for (const auto& [face_id, face] : tables.faces) {
    if (!owns(*face)) continue;
    for (const auto& [id, sub] : face_hat(*face).remote_subs) {
      if (!res || Resource::matches(res, sub)) found.emplace(sub, SubscriberInfo{});
    }
  }
  return found;
}

ResourceMap<Sources> Hat::sourced_subscribers(const TablesData& tables) const {
  HatSpan span(client_pubsub_target(), log::Level::debug);
  if (span.on()) span.open("sourced_subscribers", {{"self", region_.to_string()}});
  ResourceMap<Sources> sources;
  for (const auto& [face_id, face] : tables.faces) {
    if (!owns(*face)) continue;
    for (const auto& [id, sub] : face_hat(*face).remote_subs) add_face_source(sources, sub, *face);
  }
  span.ret(sources.size());
  return sources;
}

ResourceMap<Sources> Hat::sourced_publishers(const TablesData&) const { return {}; }

SharedDataRoute Hat::compute_data_route(const TablesData& tables, const Region& src_region, RoutingExpr& expr,
                                        NodeId) const {
  HatSpan span(client_pubsub_target(), log::Level::debug);
  if (span.on()) {
    span.open("compute_data_route",
              {{"self", region_.to_string()}, {"expr", fmt::format("{}{}", expr.prefix()->expr(), expr.suffix())}});
  }
  RouteBuilder<Direction> route;
  const std::optional<keyexpr> key = expr.key_expr();
  // Data from upstream never goes back there; nothing else of this region could take it.
  if (key && src_region != region_) {
    for (const std::shared_ptr<Resource>& match : routed_matches(tables, expr, *key)) {
      for (const auto& [id, fctx] : match->face_ctxs) {
        if (!fctx->subscriber || !owns(*fctx->face)) continue;
        route.insert(id, [&] {
          QLOG(debug, kClientPubSubTarget, "dst={} dst.has_subscriber=true", fctx->face->to_string());
          return Direction{fctx->face, best_key(expr, id), 0};
        });
      }
    }
    if (region_.is_north()) {
      if (std::shared_ptr<FaceState> up = upstream_face(tables)) {
        route.try_insert(up->id, [&]() -> std::optional<Direction> {
          const std::shared_ptr<Resource>& named = expr.resource();
          const FaceContext* fctx = named ? find_face_context(*named, up->id) : nullptr;
          if (fctx != nullptr && fctx->subscriber_interest_finalized) return std::nullopt;
          QLOG(debug, kClientPubSubTarget, "dst={} dst.has_unfinalized_subscriber_interest=true", up->to_string());
          return Direction{up, best_key(expr, up->id), 0};
        });
      }
    }
  }
  SharedDataRoute built = std::move(route).build();
  span.ret(built->size());
  return built;
}

}  // namespace qurel::net::routing::hat::client
