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
#include "common/query_route.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace qurel::net::routing::hat::client {

namespace {

constexpr const char* kClientQueriesTarget = "qurel::net::routing::hat::client::queries";

const log::Target& client_queries_target() {
  static const log::Target target{kClientQueriesTarget};
  return target;
}

using ClientQablEntries = std::map<message::EntityId, std::pair<std::shared_ptr<Resource>, message::QueryableInfoType>>;

// The merge of the informations `entries` declare on `res`; none when none does.
std::optional<message::QueryableInfoType> merged_face_qabl_info(const ClientQablEntries& entries,
                                                                const std::shared_ptr<Resource>& res) {
  std::optional<message::QueryableInfoType> merged;
  for (const auto& [id, entry] : entries) {
    if (!ResourceKeyEqual{}(entry.first, res)) continue;
    merged = merged ? merge_qabl_infos(*merged, entry.second) : entry.second;
  }
  return merged;
}

std::string qabl_info_field(const std::optional<message::QueryableInfoType>& info) {
  return info ? fmt::format("Some(QueryableInfoType {{ complete: {}, distance: {} }})", info->complete, info->distance)
              : std::string("None");
}

}  // namespace

void Hat::register_queryable(DispatchContext& ctx, message::EntityId id, const std::shared_ptr<Resource>& res, NodeId,
                             const message::QueryableInfoType& info) {
  HatSpan span(client_queries_target(), log::Level::debug);
  if (span.on()) span.open("register_queryable", {{"self", region_.to_string()}, {"res", res->expr()}});
  ClientQablEntries& entries = face_hat(*ctx.src_face).remote_qabls;
  // A known id keeps the resource it was declared on; only its information changes, and the
  // face's information there follows it.
  if (auto known = entries.find(id); known != entries.end()) {
    known->second.second = info;
    const std::shared_ptr<Resource>& kept = known->second.first;
    if (!ResourceKeyEqual{}(kept, res))
      face_context(kept, ctx.src_face).queryable = merged_face_qabl_info(entries, kept);
  } else {
    entries.emplace(id, std::pair{res, info});
  }
  face_context(res, ctx.src_face).queryable = merged_face_qabl_info(entries, res);
  span.ret("()");
}

UnregisterEntityResult Hat::unregister_queryable(DispatchContext& ctx, message::EntityId id,
                                                 const std::shared_ptr<Resource>&, NodeId) {
  HatSpan span(client_queries_target(), log::Level::debug);
  if (span.on()) span.open("unregister_queryable", {{"self", region_.to_string()}});
  ClientQablEntries& entries = face_hat(*ctx.src_face).remote_qabls;
  UnregisterEntityResult result;
  auto found = entries.find(id);
  if (found == entries.end()) {
    QLOG(error, kClientQueriesTarget, "Unknown id");
    span.ret(result);
    return result;
  }
  auto [res, info] = std::move(found->second);
  entries.erase(found);
  const bool duplicate = std::ranges::any_of(entries, [&](const auto& entry) {
    return ResourceKeyEqual{}(entry.second.first, res) && entry.second.second == info;
  });
  if (duplicate) {
    QLOG(debug, kClientQueriesTarget, "Duplicate");
    span.ret(result);
    return result;
  }
  // The face's information is the merge of what it still declares there: a remaining
  // declaration with other information keeps the face a queryable of the resource.
  const std::optional<message::QueryableInfoType> before = remote_queryables_of(ctx.tables, res);
  const std::optional<message::QueryableInfoType> remaining = merged_face_qabl_info(entries, res);
  if (FaceContext* fctx = find_face_context(*res, ctx.src_face->id)) fctx->queryable = remaining;
  if (!remaining) {
    result = UnregisterEntityResult::LastUnregistered{std::move(res)};
  } else if (remote_queryables_of(ctx.tables, res) != before) {
    result = UnregisterEntityResult::InfoUpdate{std::move(res)};
  }
  span.ret(result);
  return result;
}

ResourceSet Hat::unregister_face_queryables(DispatchContext& ctx) {
  HatSpan span(client_queries_target(), log::Level::debug);
  if (span.on()) span.open("unregister_face_queryables", {{"self", region_.to_string()}});
  ResourceSet removed;
  for (auto& [id, entry] : std::exchange(face_hat(*ctx.src_face).remote_qabls, {})) {
    if (FaceContext* fctx = find_face_context(*entry.first, ctx.src_face->id)) fctx->queryable.reset();
    removed.insert(std::move(entry.first));
  }
  span.ret(removed.size());
  return removed;
}

void Hat::propagate_queryable(DispatchContext& ctx, const std::shared_ptr<Resource>& res,
                              const std::optional<message::QueryableInfoType>& other_info) {
  HatSpan span(client_queries_target(), log::Level::debug);
  if (span.on()) {
    span.open("propagate_queryable",
              {{"self", region_.to_string()}, {"res", res->expr()}, {"other_info", qabl_info_field(other_info)}});
  }
  if (other_info) {
    std::shared_ptr<FaceState> up = upstream_face(ctx.tables);
    if (!up) {
      QLOG(debug, kClientQueriesTarget, "Client region is empty; Will not propagate queryable declaration upstream");
    } else {
      HatFace& hat = face_hat(*up);
      auto declared = hat.local_qabls.find(res);
      if (declared == hat.local_qabls.end() || declared->second.second != *other_info) {
        // Declared again under its id when only the information changed.
        const std::uint32_t id = declared != hat.local_qabls.end() ? declared->second.first : hat.take_id();
        hat.local_qabls.insert_or_assign(res, std::pair{id, *other_info});
        message::WireExpr key = Resource::decl_key(res, up, ctx.sink);
        QLOG(debug, kClientQueriesTarget, "dst={}", up->to_string());
        emit_upstream(ctx, up, res, message::DeclareQueryable{id, std::move(key), *other_info});
      }
    }
  }
  span.ret("()");
}

void Hat::unpropagate_queryable(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  HatSpan span(client_queries_target(), log::Level::debug);
  if (span.on()) span.open("unpropagate_queryable", {{"self", region_.to_string()}, {"res", res->expr()}});
  std::shared_ptr<FaceState> up = upstream_face(ctx.tables);
  if (!up) {
    QLOG(debug, kClientQueriesTarget, "Client region is empty; Will not propagate queryable undeclaration upstream");
  } else if (auto declared = face_hat(*up).local_qabls.extract(res)) {
    QLOG(debug, kClientQueriesTarget, "dst={}", up->to_string());
    emit_upstream(ctx, up, res, message::UndeclareQueryable{declared.mapped().first, message::WireExpr::empty()});
  }
  span.ret("()");
}

std::optional<message::QueryableInfoType> Hat::remote_queryables_of(const TablesData&,
                                                                    const std::shared_ptr<Resource>& res) const {
  std::optional<message::QueryableInfoType> merged;
  for (auto [id, fctx] : res->face_ctxs) {
    if (!fctx->queryable || !owns(*fctx->face)) continue;
    merged = merged ? merge_qabl_infos(*merged, *fctx->queryable) : *fctx->queryable;
  }
  return merged;
}

ResourceMap<message::QueryableInfoType> Hat::remote_queryables_matching(const TablesData& tables,
                                                                        const std::shared_ptr<Resource>& res) const {
  ResourceMap<message::QueryableInfoType> found;
  for (const auto& [face_id, face] : tables.faces) {
    if (!owns(*face)) continue;
    for (const auto& [id, entry] : face_hat(*face).remote_qabls) {
      if (res && !Resource::matches(res, entry.first)) continue;
      auto [merged, inserted] = found.emplace(entry.first, entry.second);
      if (!inserted) merged->second = merge_qabl_infos(merged->second, entry.second);
    }
  }
  return found;
}

ResourceMap<Sources> Hat::sourced_queryables(const TablesData& tables) const {
  HatSpan span(client_queries_target(), log::Level::debug);
  if (span.on()) span.open("sourced_queryables", {{"self", region_.to_string()}});
  ResourceMap<Sources> sources;
  for (const auto& [face_id, face] : tables.faces) {
    if (!owns(*face)) continue;
    for (const auto& [id, entry] : face_hat(*face).remote_qabls) add_face_source(sources, entry.first, *face);
  }
  span.ret(sources.size());
  return sources;
}

ResourceMap<Sources> Hat::sourced_queriers(const TablesData&) const { return {}; }

SharedQueryRoute Hat::compute_query_route(const TablesData& tables, const Region& src_region, RoutingExpr& expr,
                                          NodeId) const {
  HatSpan span(client_queries_target(), log::Level::debug);
  if (span.on()) {
    span.open("compute_query_route",
              {{"self", region_.to_string()}, {"expr", fmt::format("{}{}", expr.prefix()->expr(), expr.suffix())}});
  }
  const std::optional<keyexpr> key = expr.key_expr();
  if (!key) {
    span.ret(0);
    return empty_query_route();
  }
  QueryRoute route;
  // A query from upstream never goes back there; nothing else of this region could take it.
  if (src_region != region_) {
    for (const std::shared_ptr<Resource>& match : routed_matches(tables, expr, *key)) {
      const auto own = keyexpr::try_from(match->expr());
      const bool complete = own.has_value() && own->includes(*key);
      for (auto [id, fctx] : match->face_ctxs) {
        if (!owns(*fctx->face)) continue;
        if (std::optional<QueryTargetQabl> target = QueryTargetQabl::create(*fctx, expr, complete, region_)) {
          QLOG(debug, kClientQueriesTarget, "dst={} dst.has_queryable=true", fctx->face->to_string());
          route.push_back(std::move(*target));
        }
      }
    }
    if (region_.is_north()) {
      if (std::shared_ptr<FaceState> up = upstream_face(tables)) {
        const std::shared_ptr<Resource>& named = expr.resource();
        const FaceContext* fctx = named ? find_face_context(*named, up->id) : nullptr;
        if (fctx == nullptr || !fctx->queryable_interest_finalized) {
          QLOG(debug, kClientQueriesTarget, "dst={} dst.has_unfinalized_queryable_interest=true", up->to_string());
          route.push_back(QueryTargetQabl{Direction{up, best_key(expr, up->id), 0}, region_, std::nullopt});
        }
      }
    }
  }
  sort_query_route(route);
  span.ret(route.size());
  return std::make_shared<const QueryRoute>(std::move(route));
}

}  // namespace qurel::net::routing::hat::client
