// The router's queryables: the routers serving them with their information, their
// declarations along the trees, and the query routes toward them, nearest first.
#include <qurel/log/log.hpp>
#include <qurel/net/protocol/network.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/router.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/route.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/tables.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/hat_span.hpp"
#include "common/query_route.hpp"
#include "router/router_parts.hpp"

namespace qurel::net::routing::hat::router {

namespace detail::queries {

const log::Target& queries_target() {
  static const log::Target target{"qurel::net::routing::hat::router::queries"};
  return target;
}

// The merge of the entries of routers other than `own`; none when there is none.
std::optional<message::QueryableInfoType> merged_others(
    const Holders<std::pair<QurelIdProto, message::QueryableInfoType>>& qabls, const QurelIdProto& own) {
  std::optional<message::QueryableInfoType> merged;
  for (const auto& [qid, info] : qabls) {
    if (qid == own) continue;
    merged = merged ? merge_qabl_infos(*merged, info) : info;
  }
  return merged;
}

}  // namespace detail::queries

namespace dq = detail::queries;

void Hat::register_queryable(DispatchContext& ctx, message::EntityId, const std::shared_ptr<Resource>& res,
                             NodeId node_id, const message::QueryableInfoType& info) {
  HatSpan span(dq::queries_target(), log::Level::debug);
  if (span.on()) span.open("register_queryable", {{"self", region_.to_string()}, {"res", res->expr()}});
  const std::optional<QurelIdProto> router = get_router(*ctx.src_face, node_id);
  if (!router) {
    QLOG(error, "qurel::net::routing::hat::router::queries", "Queryable from unknown router node_id={}", node_id);
    span.ret("()");
    return;
  }
  res_hat(*res).router_qabls.insert_or_assign(*router, info);
  note_holder(qabl_resources_, qabls_by_router_, res, *router);
  propagate_sourced_queryable(ctx.tables, res, info, ctx.src_face, *router, ctx.sink);
  span.ret("()");
}

UnregisterEntityResult Hat::unregister_queryable(DispatchContext& ctx, message::EntityId,
                                                 const std::shared_ptr<Resource>& res, NodeId node_id) {
  HatSpan span(dq::queries_target(), log::Level::debug);
  if (span.on()) span.open("unregister_queryable", {{"self", region_.to_string()}});
  const auto noop = [&] {
    span.ret("Noop");
    return UnregisterEntityResult::Noop{};
  };
  const std::optional<QurelIdProto> router = get_router(*ctx.src_face, node_id);
  if (!router) {
    QLOG(error, "qurel::net::routing::hat::router::queries", "Queryable from unknown router node_id={}", node_id);
    return noop();
  }
  if (!res) {
    QLOG(error, "qurel::net::routing::hat::router::queries", "Queryable undeclaration in router region with no resource");
    return noop();
  }
  auto& qabls = res_hat(*res).router_qabls;
  const QurelIdProto own = own_qid();
  const std::optional<message::QueryableInfoType> old_info = dq::merged_others(qabls, own);
  if (!old_info) {
    QLOG(error, "qurel::net::routing::hat::router::queries", "Queryable undeclaration in router region with no info");
    return noop();
  }
  if (qabls.erase(*router) != 0) unindex_holder(qabls_by_router_, res, *router);
  const std::optional<message::QueryableInfoType> new_info = dq::merged_others(qabls, own);
  if (!new_info) qabl_resources_.erase(res);
  propagate_forget_sourced_queryable(ctx.tables, res, ctx.src_face, *router, ctx.sink);
  UnregisterEntityResult result;
  if (!new_info) {
    result = UnregisterEntityResult::LastUnregistered{res};
  } else if (*new_info != *old_info) {
    result = UnregisterEntityResult::InfoUpdate{res};
  }
  if (span.on()) span.ret(result);
  return result;
}

ResourceSet Hat::unregister_face_queryables(DispatchContext& ctx) {
  release_link(ctx);
  return strip_departed(Held::Queryables);
}

void Hat::propagate_queryable(DispatchContext& ctx, const std::shared_ptr<Resource>& res,
                              const std::optional<message::QueryableInfoType>& other_info) {
  if (!other_info) return;
  const QurelIdProto own = own_qid();
  auto& qabls = res_hat(*res).router_qabls;
  if (auto found = qabls.find(own); found != qabls.end() && found->second == *other_info) return;
  qabls.insert_or_assign(own, *other_info);
  note_holder(qabl_resources_, qabls_by_router_, res, own);
  propagate_sourced_queryable(ctx.tables, res, *other_info, nullptr, own, ctx.sink);
}

void Hat::unpropagate_queryable(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  if (owns(*ctx.src_face)) return;
  const QurelIdProto own = own_qid();
  if (drop_holder(res_hat(*res).router_qabls, qabl_resources_, qabls_by_router_, res, own)) {
    propagate_forget_sourced_queryable(ctx.tables, res, nullptr, own, ctx.sink);
  }
}

std::optional<message::QueryableInfoType> Hat::remote_queryables_of(const TablesData&,
                                                                    const std::shared_ptr<Resource>& res) const {
  return dq::merged_others(res_hat(*res).router_qabls, own_qid());
}

ResourceMap<message::QueryableInfoType> Hat::remote_queryables_matching(const TablesData&,
                                                                        const std::shared_ptr<Resource>& res) const {
  ResourceMap<message::QueryableInfoType> out;
  const QurelIdProto& own = own_qid();
  for (const std::shared_ptr<Resource>& r : qabl_resources_) {
    if (res && !Resource::matches(res, r)) continue;
    if (std::optional<message::QueryableInfoType> info = dq::merged_others(res_hat(*r).router_qabls, own)) {
      out.emplace(r, *info);
    }
  }
  return out;
}

ResourceMap<Sources> Hat::sourced_queryables(const TablesData&) const {
  return router_sources(qabl_resources_, own_qid(), [&](const Resource& r) -> const auto& {
    return res_hat(r).router_qabls;
  });
}

ResourceMap<Sources> Hat::sourced_queriers(const TablesData&) const { return {}; }

SharedQueryRoute Hat::compute_query_route(const TablesData& tables, const Region& src_region, RoutingExpr& expr,
                                          NodeId node_id) const {
  HatSpan span(dq::queries_target(), log::Level::debug);
  if (span.on()) span.open("compute_query_route", {{"self", region_.to_string()}, {"expr", broker::ops::routed_text(expr)}});
  const std::optional<keyexpr> key = expr.key_expr();
  if (!key) {
    span.ret("[]");
    return empty_query_route();
  }
  const net_protocol::Network& network = net();
  const std::size_t tree_index = src_region == region_ ? node_id : network.own_index();
  // The walk notes each target in a few bytes; the targets, costly to build and to move, are
  // then built once each, already in distance order.
  struct Pending {
    std::uint32_t hop;
    std::uint16_t distance;
    bool complete;
  };
  std::vector<Pending> pending;
  // One allocation: room for every holder of the matches, when they are known already.
  if (const std::shared_ptr<Resource>& res = expr.resource(); res && res->has_context()) {
    std::size_t holders = 0;
    for (const auto& weak : res->context->matches) {
      if (const std::shared_ptr<Resource> match = weak.lock()) holders += res_hat(*match).router_qabls.size();
    }
    pending.reserve(holders);
  }
  // Per computation: whether the last match's key covers the query.
  const Resource* covered_match = nullptr;
  bool covers = false;
  bool in_order = true;
  const bool trace = dq::queries_target().enabled(log::Level::trace);
  HopFaces hops(*this, network, tables);
  for_each_tree_hop(
      network, hops, tables, expr, *key, tree_index, dq::queries_target(),
      [&](const Resource& match) -> const auto& { return res_hat(match).router_qabls; },
      [&](const std::shared_ptr<Resource>& match, const auto& entry, const TreeHops::Hop& hop) {
        if (!hop.distance) return;
        if (trace) {
          dq::queries_target().write(log::Level::trace,
                                     fmt::format("dst={} dst.has_queryable=true", (*hop.face)->to_string()));
        }
        // Complete answers come only from a queryable whose key covers the whole query.
        if (covered_match != match.get()) {
          covered_match = match.get();
          const auto match_key = keyexpr::try_from(match->expr());
          covers = match_key && match_key->includes(*key);
        }
        const std::uint16_t distance = *hop.distance;
        in_order = in_order && (pending.empty() || pending.back().distance <= distance);
        pending.push_back(Pending{.hop = static_cast<std::uint32_t>(hop.hop),
                                  .distance = distance,
                                  .complete = covers && entry.second.complete});
      });
  if (!in_order) {
    std::vector<Pending> scratch;
    radix_sort_u16(pending, scratch, [](const Pending& p) { return p.distance; });
  }
  // Each next hop's target, made once with its key; every target through that hop is a copy
  // of it with its own information.
  std::vector<std::optional<QueryTargetQabl>> hop_targets(network.graph().bound());
  QueryRoute route;
  route.reserve(pending.size());
  for (const Pending& p : pending) {
    std::optional<QueryTargetQabl>& proto = hop_targets[p.hop];
    if (!proto) {
      const std::shared_ptr<FaceState>& face = hops.toward(p.hop);
      proto.emplace(QueryTargetQabl{.dir = Direction{face, best_key(expr, face->id), routing_context_of(tree_index)},
                                    .region = region_,
                                    .info = std::nullopt});
    }
    QueryTargetQabl& target = route.emplace_back(*proto);
    target.info = message::QueryableInfoType{.complete = p.complete, .distance = p.distance};
  }
  if (span.on()) span.ret(fmt::format("{} targets", route.size()));
  return std::make_shared<const QueryRoute>(std::move(route));
}

}  // namespace qurel::net::routing::hat::router
