// The router's subscribers: the routers holding them, their declarations along the trees, and
// the data routes toward them along the tree of the data's source.
#include <qurel/log/log.hpp>
#include <qurel/net/protocol/network.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/router.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/route.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/tables.hpp>

#include <fmt/format.h>

#include "broker/broker_ops.hpp"
#include "common/hat_span.hpp"
#include "router/router_parts.hpp"

namespace qurel::net::routing::hat::router {

namespace detail::pubsub {

const log::Target& pubsub_target() {
  static const log::Target target{"qurel::net::routing::hat::router::pubsub"};
  return target;
}

}  // namespace detail::pubsub

namespace dp = detail::pubsub;

void Hat::register_subscriber(DispatchContext& ctx, message::EntityId, const std::shared_ptr<Resource>& res,
                              NodeId node_id, const SubscriberInfo&) {
  HatSpan span(dp::pubsub_target(), log::Level::debug);
  if (span.on()) span.open("register_subscriber", {{"self", region_.to_string()}, {"res", res->expr()}});
  const std::optional<QurelIdProto> router = get_router(*ctx.src_face, node_id);
  if (!router) {
    QLOG(error, "qurel::net::routing::hat::router::pubsub", "Subscriber from unknown router node_id={}", node_id);
    span.ret("()");
    return;
  }
  res_hat(*res).router_subs.insert(*router);
  note_holder(sub_resources_, subs_by_router_, res, *router);
  propagate_sourced_subscriber(ctx.tables, res, ctx.src_face, *router, ctx.sink);
  span.ret("()");
}

std::shared_ptr<Resource> Hat::unregister_subscriber(DispatchContext& ctx, message::EntityId,
                                                     const std::shared_ptr<Resource>& res, NodeId node_id) {
  HatSpan span(dp::pubsub_target(), log::Level::debug);
  if (span.on()) span.open("unregister_subscriber", {{"self", region_.to_string()}});
  const std::optional<QurelIdProto> router = get_router(*ctx.src_face, node_id);
  if (!router) {
    QLOG(error, "qurel::net::routing::hat::router::pubsub", "Subscriber from unknown router node_id={}", node_id);
    span.ret("None");
    return nullptr;
  }
  if (!res) {
    QLOG(error, "qurel::net::routing::hat::router::pubsub", "Subscriber undeclaration in router region with no resource");
    span.ret("None");
    return nullptr;
  }
  drop_holder(res_hat(*res).router_subs, sub_resources_, subs_by_router_, res, *router);
  propagate_forget_sourced_subscriber(ctx.tables, res, ctx.src_face, *router, ctx.sink);
  if (span.on()) span.ret(fmt::format("Some({})", res->expr()));
  return res;
}

ResourceSet Hat::unregister_face_subscribers(DispatchContext& ctx) {
  release_link(ctx);
  return strip_departed(Held::Subscribers);
}

void Hat::propagate_subscriber(DispatchContext& ctx, const std::shared_ptr<Resource>& res,
                               const std::optional<SubscriberInfo>& other_info) {
  if (!other_info) return;
  const QurelIdProto own = own_qid();
  if (!res_hat(*res).router_subs.insert(own).second) return;
  note_holder(sub_resources_, subs_by_router_, res, own);
  propagate_sourced_subscriber(ctx.tables, res, nullptr, own, ctx.sink);
}

void Hat::unpropagate_subscriber(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  // The router region's own undeclarations never withdraw what this router declared.
  if (owns(*ctx.src_face)) return;
  const QurelIdProto own = own_qid();
  if (drop_holder(res_hat(*res).router_subs, sub_resources_, subs_by_router_, res, own)) {
    propagate_forget_sourced_subscriber(ctx.tables, res, nullptr, own, ctx.sink);
  }
}

bool Hat::remote_subscribers_of(const TablesData&, const std::shared_ptr<Resource>& res) const {
  return held_by_other(res_hat(*res).router_subs, own_qid());
}

ResourceMap<SubscriberInfo> Hat::remote_subscribers_matching(const TablesData&,
                                                             const std::shared_ptr<Resource>& res) const {
  ResourceMap<SubscriberInfo> out;
  const QurelIdProto& own = own_qid();
  for (const std::shared_ptr<Resource>& r : sub_resources_) {
    if (held_by_other(res_hat(*r).router_subs, own) && (!res || Resource::matches(res, r))) {
      out.emplace(r, SubscriberInfo{});
    }
  }
  return out;
}

ResourceMap<Sources> Hat::sourced_subscribers(const TablesData&) const {
  return router_sources(sub_resources_, own_qid(), [&](const Resource& r) -> const auto& {
    return res_hat(r).router_subs;
  });
}

ResourceMap<Sources> Hat::sourced_publishers(const TablesData&) const { return {}; }

SharedDataRoute Hat::compute_data_route(const TablesData& tables, const Region& src_region, RoutingExpr& expr,
                                        NodeId node_id) const {
  HatSpan span(dp::pubsub_target(), log::Level::debug);
  if (span.on()) span.open("compute_data_route", {{"self", region_.to_string()}, {"expr", broker::ops::routed_text(expr)}});
  RouteBuilder<Direction> route;
  const std::optional<keyexpr> key = expr.key_expr();
  if (key) {
    // Data from another region travels along this router's own tree.
    const net_protocol::Network& network = net();
    const std::size_t tree_index = src_region == region_ ? node_id : network.own_index();
    HopFaces hops(*this, network, tables);
    for_each_tree_hop(network, hops, tables, expr, *key, tree_index, dp::pubsub_target(),
                      [&](const Resource& match) -> const auto& { return res_hat(match).router_subs; },
                      [&](const std::shared_ptr<Resource>&, const auto&, const TreeHops::Hop& hop) {
                        const std::shared_ptr<FaceState>& face = *hop.face;
                        route.insert(face->id, [&] {
                          if (dp::pubsub_target().enabled(log::Level::debug)) {
                            dp::pubsub_target().write(
                                log::Level::debug, fmt::format("dst={} dst.has_subscriber=true", face->to_string()));
                          }
                          return Direction{face, best_key(expr, face->id), routing_context_of(tree_index)};
                        });
                      });
  }
  SharedDataRoute built = std::move(route).build();
  if (span.on()) span.ret(fmt::format("{} directions", built->size()));
  return built;
}

}  // namespace qurel::net::routing::hat::router
