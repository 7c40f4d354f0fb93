// The peer strategy's queryables and query routes. A query from a face of the region gets no
// target here; a query of another region goes to the region's queryables and, toward North, to
// the faces whose queryables this node may not know yet (bare targets, sorted last).
#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/peer.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/route.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#include <optional>

#include "common/hat_span.hpp"
#include "common/query_route.hpp"
#include "peer/peer_ops.hpp"

namespace qurel::net::routing::hat::peer {

namespace {

constexpr const char* kQueriesTarget = "qurel::net::routing::hat::peer::queries";

const log::Target& queries_target() {
  static const log::Target target{kQueriesTarget};
  return target;
}

std::string info_text(const std::optional<message::QueryableInfoType>& info) {
  return info ? fmt::format("Some({{complete: {}, distance: {}}})", info->complete, info->distance) : "None";
}

// The merge of `face`'s queryables on `res`; absent when it holds none there.
std::optional<message::QueryableInfoType> face_info_on(const HatFace& face, const std::shared_ptr<Resource>& res) {
  std::optional<message::QueryableInfoType> info;
  for (const auto& [id, entry] : face.remote_qabls) {
    if (!ResourceKeyEqual{}(entry.first, res)) continue;
    info = info ? merge_qabl_infos(*info, entry.second) : entry.second;
  }
  return info;
}

std::optional<message::QueryableInfoType> merge_optional(const std::optional<message::QueryableInfoType>& a,
                                                         const std::optional<message::QueryableInfoType>& b) {
  if (!a) return b;
  if (!b) return a;
  return merge_qabl_infos(*a, *b);
}

}  // namespace

SharedQueryRoute Hat::compute_query_route(const TablesData& tables, const Region& src_region, RoutingExpr& expr,
                                          NodeId) const {
  const Region& region = served_region();
  HatSpan span(queries_target(), log::Level::debug);
  if (span.on()) span.open("compute_query_route", {{"self", region.to_string()}, {"expr", ops::routed_text(expr)}});
  const std::optional<keyexpr> key = expr.key_expr();
  if (!key) {
    span.ret("[]");
    return empty_query_route();
  }
  const bool log_dst = queries_target().enabled(log::Level::debug);
  auto event = [&](const FaceState& face, std::string_view mark) {
    if (log_dst) queries_target().write(log::Level::debug, fmt::format("dst={} {}=true", face.to_string(), mark));
  };
  auto bare = [&](const std::shared_ptr<FaceState>& face) {
    return QueryTargetQabl{Direction{face, best_key(expr, face->id), 0}, region, std::nullopt};
  };
  QueryRoute route;
  // A peer never relays inside its region.
  if (src_region != region) {
    ops::for_each_routed_match(tables, expr, *key, [&](const std::shared_ptr<Resource>& match) {
      const auto match_key = keyexpr::try_from(match->expr());
      const bool complete = match_key && match_key->includes(*key);
      for (const auto& [id, fctx] : match->face_ctxs) {
        if (fctx->face->region != region) continue;
        if (std::optional<QueryTargetQabl> target = QueryTargetQabl::create(*fctx, expr, complete, region)) {
          event(*fctx->face, "dst.has_queryable");
          route.push_back(std::move(*target));
        }
      }
    });
    if (region.is_north() && !src_region.is_north()) {
      const std::shared_ptr<Resource>& routed = expr.resource();
      for (const auto& [id, face] : tables.faces) {
        if (face->region != region || face->bound != Bound::South) continue;
        if (routed) {
          const std::shared_ptr<FaceContext>* fctx = routed->face_ctxs.get(face->id);
          if (fctx != nullptr && (*fctx)->queryable_interest_finalized) continue;
        }
        event(*face, "dst.has_unfinalized_queryable_interest");
        route.push_back(bare(face));
      }
      for (const auto& [id, face] : tables.faces) {
        if (face->region != region || face->bound != Bound::North || !ops::initial_interest_open(*face)) continue;
        event(*face, "dst.has_unfinalized_initial_interest");
        route.push_back(bare(face));
      }
    }
  }
  sort_query_route(route);
  SharedQueryRoute built = std::make_shared<const QueryRoute>(std::move(route));
  if (span.on()) span.ret(fmt::format("{} targets", built->size()));
  return built;
}

void Hat::register_queryable(DispatchContext& ctx, message::EntityId id, const std::shared_ptr<Resource>& res, NodeId,
                             const message::QueryableInfoType& info) {
  HatSpan span(queries_target(), log::Level::debug);
  if (span.on()) span.open("register_queryable", {{"self", region().to_string()}, {"res", res->expr()}});
  HatFace& face = face_hat(*ctx.src_face);
  // A known id keeps the key it was first declared on; only its information changes.
  auto [entry, inserted] = face.remote_qabls.try_emplace(id, res, info);
  if (!inserted) entry->second.second = info;
  const std::shared_ptr<Resource>& recorded = entry->second.first;
  ops::face_context(recorded, ctx.src_face).queryable = face_info_on(face, recorded);
  span.ret("()");
}

UnregisterEntityResult Hat::unregister_queryable(DispatchContext& ctx, message::EntityId id,
                                                 const std::shared_ptr<Resource>&, NodeId) {
  HatSpan span(queries_target(), log::Level::debug);
  if (span.on()) span.open("unregister_queryable", {{"self", region().to_string()}});
  auto result = [&]() -> UnregisterEntityResult {
    HatFace& face = face_hat(*ctx.src_face);
    auto found = face.remote_qabls.find(id);
    if (found == face.remote_qabls.end()) {
      QLOG(error, kQueriesTarget, "Unknown id id={}", id);
      return UnregisterEntityResult::Noop{};
    }
    auto [res, removed_info] = std::move(found->second);
    face.remote_qabls.erase(found);
    for (const auto& [other_id, entry] : face.remote_qabls) {
      if (ResourceKeyEqual{}(entry.first, res) && entry.second == removed_info) {
        QLOG(debug, kQueriesTarget, "Duplicate");
        return UnregisterEntityResult::Noop{};
      }
    }
    const std::optional<message::QueryableInfoType> updated = face_info_on(face, res);
    std::shared_ptr<FaceContext>* own = res->face_ctxs.get(ctx.src_face->id);
    if (own == nullptr) {
      QLOG(error, kBugTarget, "Undefined face context");
      return UnregisterEntityResult::Noop{};
    }
    const std::optional<message::QueryableInfoType> old = (*own)->queryable;
    if (!old) {
      QLOG(error, kBugTarget, "Undefined info");
      return UnregisterEntityResult::Noop{};
    }
    if (updated && *updated == *old) return UnregisterEntityResult::Noop{};
    (*own)->queryable = updated;
    std::optional<message::QueryableInfoType> others;
    for (const auto& [face_id, fctx] : res->face_ctxs) {
      if (face_id == ctx.src_face->id || !owns(*fctx->face)) continue;
      others = merge_optional(others, fctx->queryable);
    }
    if (!others && !updated) return UnregisterEntityResult::LastUnregistered{res};
    const std::optional<message::QueryableInfoType> before = merge_optional(others, old);
    const std::optional<message::QueryableInfoType> after = merge_optional(others, updated);
    if (before != after) return UnregisterEntityResult::InfoUpdate{res};
    return UnregisterEntityResult::Noop{};
  }();
  if (span.on()) span.ret(result.debug_string());
  return result;
}

ResourceSet Hat::unregister_face_queryables(DispatchContext& ctx) {
  HatSpan span(queries_target(), log::Level::debug);
  if (span.on()) span.open("unregister_face_queryables", {{"self", region().to_string()}});
  HatFace& face = face_hat(*ctx.src_face);
  ResourceSet gone;
  for (auto& [id, entry] : face.remote_qabls) {
    if (auto* fctx = entry.first->face_ctxs.get(ctx.src_face->id)) (*fctx)->queryable.reset();
    gone.insert(std::move(entry.first));
  }
  face.remote_qabls.clear();
  if (span.on()) span.ret(fmt::format("{} resources", gone.size()));
  return gone;
}

void Hat::propagate_queryable(DispatchContext& ctx, const std::shared_ptr<Resource>& res,
                              const std::optional<message::QueryableInfoType>& other_info) {
  HatSpan span(queries_target(), log::Level::debug);
  if (span.on()) {
    span.open("propagate_queryable",
              {{"self", region().to_string()}, {"res", res->expr()}, {"other_info", info_text(other_info)}});
  }
  // Only other regions' queryables are advertised into the region.
  if (other_info) {
    for (const std::shared_ptr<FaceState>& dst : owned_faces(ctx.tables)) {
      maybe_propagate_queryable(ctx, dst, res, *other_info);
    }
  }
  span.ret("()");
}

void Hat::maybe_propagate_queryable(DispatchContext& ctx, const std::shared_ptr<FaceState>& dst,
                                    const std::shared_ptr<Resource>& res,
                                    const message::QueryableInfoType& info) const {
  HatFace& face = face_hat(*dst);
  LocalQueryables::InterestIds ids;
  if (dst->region.is_north()) {
    ids.insert(0);  // the initial interest
  } else {
    bool selected = false;
    for (const auto& [interest_id, interest] : face.remote_interests) {
      if (!interest.opts.queryables_set() || !ops::interest_covers(interest, res)) continue;
      selected = true;
      if (!interest.opts.aggregate_set()) ids.insert(interest_id);
    }
    if (!selected) return;
  }
  auto [id, reports] = face.local_qabls.insert_simple_resource(res, info, [&] { return face.take_id(); }, ids);
  for (const auto& report : reports) {
    ops::send(ctx, queries_target(), dst,
              message::DeclareQueryable{report.id, Resource::decl_key(report.res, dst, ctx.sink), report.info},
              report.res->expr());
  }
}

void Hat::unpropagate_queryable(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  HatSpan span(queries_target(), log::Level::debug);
  if (span.on()) span.open("unpropagate_queryable", {{"self", region().to_string()}, {"res", res->expr()}});
  if (!owns(*ctx.src_face)) {
    for (const std::shared_ptr<FaceState>& face : owned_faces(ctx.tables)) maybe_unpropagate_queryable(ctx, face, res);
  }
}

void Hat::maybe_unpropagate_queryable(DispatchContext& ctx, const std::shared_ptr<FaceState>& face,
                                      const std::shared_ptr<Resource>& res) const {
  for (const auto& item : face_hat(*face).local_qabls.remove_simple_resource(res)) {
    if (item.update) {
      ops::send(ctx, queries_target(), face,
                message::DeclareQueryable{item.id, Resource::decl_key(item.res, face, ctx.sink), *item.update},
                item.res->expr());
    } else {
      ops::send(ctx, queries_target(), face, message::UndeclareQueryable{item.id, message::WireExpr::empty()},
                item.res->expr());
    }
  }
}

std::optional<message::QueryableInfoType> Hat::remote_queryables_of(const TablesData&,
                                                                    const std::shared_ptr<Resource>& res) const {
  HatSpan span(queries_target(), log::Level::trace);
  if (span.on()) span.open("remote_queryables_of", {{"self", region().to_string()}, {"res", res->expr()}});
  std::optional<message::QueryableInfoType> info;
  for (const auto& [id, fctx] : res->face_ctxs) {
    if (owns(*fctx->face)) info = merge_optional(info, fctx->queryable);
  }
  if (span.on()) span.ret(info_text(info));
  return info;
}

ResourceMap<message::QueryableInfoType> Hat::remote_queryables(const TablesData& tables) const {
  HatSpan span(queries_target(), log::Level::trace);
  if (span.on()) span.open("remote_queryables", {{"self", region().to_string()}});
  // One declaration per resource: the last face visited wins, nothing is merged.
  ResourceMap<message::QueryableInfoType> found;
  for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    for (const auto& [id, entry] : face_hat(*face).remote_qabls) found.insert_or_assign(entry.first, entry.second);
  }
  if (span.on()) span.ret(fmt::format("{} resources", found.size()));
  return found;
}

ResourceMap<message::QueryableInfoType> Hat::remote_queryables_matching(const TablesData& tables,
                                                                        const std::shared_ptr<Resource>& res) const {
  HatSpan span(queries_target(), log::Level::trace);
  if (span.on()) {
    span.open("remote_queryables_matching", {{"self", region().to_string()}, {"res", ops::res_text(res)}});
  }
  ResourceMap<message::QueryableInfoType> found;
  for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    for (const auto& [id, entry] : face_hat(*face).remote_qabls) {
      if (res && !Resource::matches(res, entry.first)) continue;
      auto [slot, inserted] = found.emplace(entry.first, entry.second);
      if (!inserted) slot->second = merge_qabl_infos(slot->second, entry.second);
    }
  }
  if (span.on()) span.ret(fmt::format("{} resources", found.size()));
  return found;
}

ResourceMap<Sources> Hat::sourced_queryables(const TablesData& tables) const {
  HatSpan span(queries_target(), log::Level::debug);
  if (span.on()) span.open("sourced_queryables", {{"self", region().to_string()}});
  ResourceMap<Sources> sources;
  for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    for (const auto& [id, entry] : face_hat(*face).remote_qabls) sources[entry.first].peers.push_back(face->qid);
  }
  if (span.on()) span.ret(fmt::format("{} resources", sources.size()));
  return sources;
}

ResourceMap<Sources> Hat::sourced_queriers(const TablesData& tables) const {
  HatSpan span(queries_target(), log::Level::debug);
  if (span.on()) span.open("sourced_queriers", {{"self", region().to_string()}});
  ResourceMap<Sources> sources;
  for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    for (const auto& [id, interest] : face_hat(*face).remote_interests) {
      if (interest.opts.queryables_set() && interest.res) sources[interest.res].peers.push_back(face->qid);
    }
  }
  if (span.on()) span.ret(fmt::format("{} resources", sources.size()));
  return sources;
}

}  // namespace qurel::net::routing::hat::peer
