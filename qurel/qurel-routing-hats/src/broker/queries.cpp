// The broker's queryables: what its faces declare with its information, what it tells faces
// that asked, the query routes of its region and the matching status of a session's querier.
#include <qurel/collections/int_hash_map.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/broker.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "broker/broker_ops.hpp"
#include "common/hat_span.hpp"
#include "common/query_route.hpp"
#include "common/replaced_declarations.hpp"

namespace qurel::net::routing::hat::broker {

namespace {

const log::Target& queries_target() {
  static const log::Target target{"qurel::net::routing::hat::broker::queries"};
  return target;
}

void fold_qabl_info(std::optional<message::QueryableInfoType>& acc, const message::QueryableInfoType& next) {
  acc = acc ? merge_qabl_infos(*acc, next) : next;
}

// The merge of what `face` declared on `res`; none when it declared nothing there.
std::optional<message::QueryableInfoType> declared_qabl_info(const HatFace& face,
                                                             const std::shared_ptr<Resource>& res) {
  std::optional<message::QueryableInfoType> info;
  for (const auto& [id, qabl] : face.remote_qabls) {
    if (ResourceKeyEqual{}(qabl.first, res)) fold_qabl_info(info, qabl.second);
  }
  return info;
}

std::string qabl_info_text(const std::optional<message::QueryableInfoType>& info) {
  return info ? fmt::format("Some(QueryableInfoType {{ complete: {}, distance: {} }})", info->complete, info->distance)
              : std::string("None");
}

}  // namespace

SharedQueryRoute Hat::compute_query_route(const TablesData& tables, const Region&, RoutingExpr& expr, NodeId) const {
  HatSpan span(queries_target(), log::Level::debug);
  if (span.on()) span.open("compute_query_route", {{"self", region_.to_string()}, {"expr", ops::routed_text(expr)}});
  const std::optional<keyexpr> key = expr.key_expr();
  if (!key) {
    span.ret("[]");
    return empty_query_route();
  }
  const bool log_dst = queries_target().enabled(log::Level::debug);
  QueryRoute route;
  std::size_t contexts = 0;
  ops::for_each_routed_match(tables, expr, *key,
                             [&](const std::shared_ptr<Resource>& match) { contexts += match->face_ctxs.size(); });
  route.reserve(contexts);
  // A face's key toward it is the same for every resource it is a target through: computed
  // with its first target, copied for the others.
  collections::IntHashMap<FaceId, std::size_t> first_target;
  // Whether the distances come in ascending order so far, told as each target is written, so
  // that a route already in order is not read again to find out (it can be megabytes).
  bool in_order = true;
  std::uint16_t last_distance = 0;
  const auto note_distance = [&](std::uint16_t distance) {
    in_order &= distance >= last_distance;
    last_distance = distance;
  };
  ops::for_each_routed_match(tables, expr, *key, [&](const std::shared_ptr<Resource>& match) {
    // Complete answers come only from a queryable whose key covers the whole query.
    const auto match_key = keyexpr::try_from(match->expr());
    const bool complete = match_key && match_key->includes(*key);
    for (const auto& [id, fctx] : match->face_ctxs) {
      // owns(), inlined: this loop runs once per face context of every matching resource.
      if (!fctx->queryable || fctx->face->region != region_) continue;
      if (log_dst) {
        queries_target().write(log::Level::debug,
                               fmt::format("dst={} dst.has_queryable=true", fctx->face->to_string()));
      }
      if (const std::size_t* first = first_target.get(id)) {
        // Copied in place (the capacity is reserved): no temporary to move and destroy.
        QueryTargetQabl& copy = route.emplace_back(route[*first]);
        copy.info->complete = complete && fctx->queryable->complete;
        note_distance(copy.info->distance);
        continue;
      }
      std::optional<QueryTargetQabl> target = QueryTargetQabl::create(*fctx, expr, complete, region_);
      if (!target) continue;
      first_target.insert(id, route.size());
      note_distance(target->info->distance);
      route.push_back(std::move(*target));
    }
  });
  if (!in_order) sort_query_route(route);
  if (span.on()) span.ret(fmt::format("{} targets", route.size()));
  return std::make_shared<const QueryRoute>(std::move(route));
}

void Hat::register_queryable(DispatchContext& ctx, message::EntityId id, const std::shared_ptr<Resource>& res, NodeId,
                             const message::QueryableInfoType& info) {
  HatSpan span(queries_target(), log::Level::debug);
  if (span.on()) span.open("register_queryable", {{"self", region_.to_string()}, {"res", res->expr()}});
  HatFace& face = face_hat(*ctx.src_face);
  file_declaration(
      face.remote_qabls, face.replaced_qabls, id, std::pair{res, info},
      [](const auto& qabl) -> const auto& { return qabl.first; });
  // The face's information on the key is the merge of all its queryables there: a later
  // incomplete declaration does not hide an earlier complete one.
  ops::face_context(res, ctx.src_face).queryable = declared_qabl_info(face, res);
  span.ret("()");
}

UnregisterEntityResult Hat::unregister_queryable(DispatchContext& ctx, message::EntityId id,
                                                 const std::shared_ptr<Resource>&, NodeId) {
  HatSpan span(queries_target(), log::Level::debug);
  if (span.on()) span.open("unregister_queryable", {{"self", region_.to_string()}});
  auto result = [&](UnregisterEntityResult r) {
    if (span.on()) span.ret(r.debug_string());
    return r;
  };
  HatFace& face = face_hat(*ctx.src_face);
  auto found = face.remote_qabls.find(id);
  if (found == face.remote_qabls.end()) {
    QLOG(error, "qurel::net::routing::hat::broker::queries", "Unknown id");
    return result(UnregisterEntityResult::Noop{});
  }
  auto [res, removed_info] = std::move(found->second);
  face.remote_qabls.erase(found);
  const bool duplicate = std::ranges::any_of(face.remote_qabls, [&](const auto& entry) {
    return ResourceKeyEqual{}(entry.second.first, res) && entry.second.second == removed_info;
  });
  if (duplicate) {
    QLOG(debug, "qurel::net::routing::hat::broker::queries", "Duplicate");
    return result(UnregisterEntityResult::Noop{});
  }
  const std::optional<message::QueryableInfoType> updated = declared_qabl_info(face, res);
  std::shared_ptr<FaceContext>* fctx = res->face_ctxs.get(ctx.src_face->id);
  if (fctx == nullptr) {
    QLOG(error, "qurel::net::routing::hat::broker::queries", "Undefined face context");
    return result(UnregisterEntityResult::Noop{});
  }
  if (!(*fctx)->queryable) {
    QLOG(error, "qurel::net::routing::hat::broker::queries", "Undefined queryable info");
    return result(UnregisterEntityResult::Noop{});
  }
  const message::QueryableInfoType old = *(*fctx)->queryable;
  if (updated == old) return result(UnregisterEntityResult::Noop{});
  (*fctx)->queryable = updated;
  std::optional<message::QueryableInfoType> others;
  for (const auto& other : owned_face_contexts(*res)) {
    if (other->face->id != ctx.src_face->id && other->queryable) fold_qabl_info(others, *other->queryable);
  }
  if (!others && !updated) return result(UnregisterEntityResult::LastUnregistered{res});
  std::optional<message::QueryableInfoType> before = others;
  fold_qabl_info(before, old);
  std::optional<message::QueryableInfoType> after = others;
  if (updated) fold_qabl_info(after, *updated);
  if (before != after) return result(UnregisterEntityResult::InfoUpdate{res});
  return result(UnregisterEntityResult::Noop{});
}

ResourceSet Hat::unregister_face_queryables(DispatchContext& ctx) {
  HatSpan span(queries_target(), log::Level::debug);
  if (span.on()) span.open("unregister_face_queryables", {{"self", region_.to_string()}});
  HatFace& face = face_hat(*ctx.src_face);
  ResourceSet gone;
  for (auto& [id, qabl] : face.remote_qabls) {
    if (auto* fctx = qabl.first->face_ctxs.get(ctx.src_face->id)) (*fctx)->queryable.reset();
    gone.insert(std::move(qabl.first));
  }
  face.remote_qabls.clear();
  drain_replaced(face.replaced_qabls, gone, [&](const std::shared_ptr<Resource>& res) {
    if (auto* fctx = res->face_ctxs.get(ctx.src_face->id)) (*fctx)->queryable.reset();
  });
  if (span.on()) span.ret(fmt::format("{} resources", gone.size()));
  return gone;
}

void Hat::propagate_queryable(DispatchContext& ctx, const std::shared_ptr<Resource>& res,
                              const std::optional<message::QueryableInfoType>& other_info) {
  HatSpan span(queries_target(), log::Level::debug);
  if (span.on()) {
    span.open("propagate_queryable",
              {{"self", region_.to_string()}, {"res", res->expr()}, {"other_info", qabl_info_text(other_info)}});
  }
  const std::vector<std::shared_ptr<FaceContext>> holders = owned_face_contexts(*res);
  for (const std::shared_ptr<FaceState>& dst : owned_faces(ctx.tables)) {
    // A face's own queryables never count toward what it is told.
    std::optional<message::QueryableInfoType> info = other_info;
    for (const auto& holder : holders) {
      if (holder->face->id != dst->id && holder->queryable) fold_qabl_info(info, *holder->queryable);
    }
    if (info) maybe_propagate_queryable(ctx, dst, res, *info);
  }
  span.ret("()");
}

void Hat::maybe_propagate_queryable(DispatchContext& ctx, const std::shared_ptr<FaceState>& dst,
                                    const std::shared_ptr<Resource>& res,
                                    const message::QueryableInfoType& info) const {
  HatFace& face = face_hat(*dst);
  bool selected = false;
  LocalQueryables::InterestIds ids;
  for (const auto& [interest_id, interest] : face.remote_interests) {
    if (!interest.opts.queryables_set() || !ops::interest_covers(interest, res)) continue;
    selected = true;
    if (!interest.opts.aggregate_set()) ids.insert(interest_id);
  }
  if (!selected) return;
  auto [id, reports] = face.local_qabls.insert_simple_resource(
      res, info, [&] { return ops::take_id(face); }, ids);
  for (const auto& report : reports) {
    ops::send(ctx, queries_target(), dst,
              message::DeclareQueryable{report.id, Resource::decl_key(report.res, dst, ctx.sink), report.info},
              report.res->expr());
  }
}

void Hat::unpropagate_queryable(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  HatSpan span(queries_target(), log::Level::debug);
  if (span.on()) span.open("unpropagate_queryable", {{"self", region_.to_string()}, {"res", res->expr()}});
  for (const std::shared_ptr<FaceState>& face : owned_faces(ctx.tables)) {
    if (face->id != ctx.src_face->id) maybe_unpropagate_queryable(ctx, face, res);
  }
}

void Hat::maybe_unpropagate_queryable(DispatchContext& ctx, const std::shared_ptr<FaceState>& face,
                                      const std::shared_ptr<Resource>& res) const {
  for (const auto& change : face_hat(*face).local_qabls.remove_simple_resource(res)) {
    if (change.update) {
      ops::send(ctx, queries_target(), face,
                message::DeclareQueryable{change.id, Resource::decl_key(change.res, face, ctx.sink), *change.update},
                change.res->expr());
    } else {
      ops::send(ctx, queries_target(), face, message::UndeclareQueryable{change.id, message::WireExpr::empty()},
                change.res->expr());
    }
  }
}

void Hat::unpropagate_last_non_owned_queryable(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  HatSpan span(queries_target(), log::Level::debug);
  if (span.on()) {
    span.open("unpropagate_last_non_owned_queryable", {{"self", region_.to_string()}, {"res", res->expr()}});
  }
  std::shared_ptr<FaceState> last;
  std::size_t holders = 0;
  for (const auto& fctx : owned_face_contexts(*res)) {
    if (!fctx->queryable) continue;
    ++holders;
    last = fctx->face;
  }
  if (holders == 1) maybe_unpropagate_queryable(ctx, last, res);
  span.ret("()");
}

std::optional<message::QueryableInfoType> Hat::remote_queryables_of(const TablesData&,
                                                                    const std::shared_ptr<Resource>& res) const {
  HatSpan span(queries_target(), log::Level::trace);
  if (span.on()) span.open("remote_queryables_of", {{"self", region_.to_string()}, {"res", res->expr()}});
  std::optional<message::QueryableInfoType> info;
  for (const auto& [id, fctx] : res->face_ctxs) {
    if (fctx->queryable && owns(*fctx->face)) fold_qabl_info(info, *fctx->queryable);
  }
  if (span.on()) span.ret(qabl_info_text(info));
  return info;
}

ResourceMap<Sources> Hat::sourced_queryables(const TablesData& tables) const {
  HatSpan span(queries_target(), log::Level::debug);
  if (span.on()) span.open("sourced_queryables", {{"self", region_.to_string()}});
  ResourceMap<Sources> sources;
  for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    for (const auto& [id, qabl] : face_hat(*face).remote_qabls) sources[qabl.first].clients.push_back(face->qid);
  }
  if (span.on()) span.ret(fmt::format("{} resources", sources.size()));
  return sources;
}

ResourceMap<Sources> Hat::sourced_queriers(const TablesData& tables) const {
  HatSpan span(queries_target(), log::Level::debug);
  if (span.on()) span.open("sourced_queriers", {{"self", region_.to_string()}});
  ResourceMap<Sources> sources;
  for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    for (const auto& [id, interest] : face_hat(*face).remote_interests) {
      if (interest.opts.queryables_set() && interest.res) sources[interest.res].clients.push_back(face->qid);
    }
  }
  if (span.on()) span.ret(fmt::format("{} resources", sources.size()));
  return sources;
}

bool Hat::remote_queryable_matching_status(const TablesData& tables, const FaceState& src_face,
                                           const OtherHatsView& others, Locality locality, keyexpr key_expr,
                                           bool complete) const {
  HatSpan span(queries_target(), log::Level::debug);
  if (span.on()) {
    span.open("remote_queryable_matching_status", {{"self", region_.to_string()},
                                                   {"src_face", src_face.to_string()},
                                                   {"locality", std::string(locality_name(locality))},
                                                   {"key_expr", std::string(key_expr.as_str())},
                                                   {"complete", complete ? "true" : "false"}});
  }
  std::shared_ptr<Resource> node = Resource::get_resource_ref(tables.root_res, key_expr.as_str());
  if (!node) {
    QLOG(error, "qurel::net::routing::hat::broker::queries", "Unknown matching status resource keyexpr={}",
         key_expr.as_str());
    span.ret("false");
    return false;
  }
  // A queryable answers when its key includes the querier's (and it is complete when asked).
  const auto answers = [&](const std::shared_ptr<Resource>& res, const message::QueryableInfoType& info) {
    if (res->parent() == nullptr) {
      QLOG(error, "qurel::net::routing::hat::broker::queries", "Queryable resource should not be root");
      return false;
    }
    const auto res_key = keyexpr::try_from(res->expr());
    return res_key && res_key->includes(key_expr) && (!complete || info.complete);
  };
  const auto face_answers = [&](const FaceState& face) {
    return std::ranges::any_of(face_hat(face).remote_qabls,
                               [&](const auto& entry) { return answers(entry.second.first, entry.second.second); });
  };
  bool matching = false;
  if (locality == Locality::SessionLocal) {
    matching = face_answers(src_face);
  } else {
    for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
      if (locality == Locality::Remote && face->id == src_face.id) continue;
      if (face_answers(*face)) {
        matching = true;
        break;
      }
    }
    others.for_each([&](const Region&, const HatTrait* other) {
      if (matching) return;
      for (const auto& [res, info] : other->remote_queryables_matching(tables, node)) {
        if (answers(res, info)) {
          matching = true;
          return;
        }
      }
    });
  }
  span.ret(matching ? "true" : "false");
  return matching;
}

ResourceMap<message::QueryableInfoType> Hat::remote_queryables_matching(const TablesData& tables,
                                                                        const std::shared_ptr<Resource>& res) const {
  HatSpan span(queries_target(), log::Level::trace);
  if (span.on()) {
    span.open("remote_queryables_matching", {{"self", region_.to_string()}, {"res", res ? res->expr() : "None"}});
  }
  ResourceMap<message::QueryableInfoType> found;
  for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    for (const auto& [id, qabl] : face_hat(*face).remote_qabls) {
      const auto& [qabl_res, info] = qabl;
      if (!qabl_res->has_context() || (res && !Resource::matches(res, qabl_res))) continue;
      auto [entry, inserted] = found.emplace(qabl_res, info);
      if (!inserted) entry->second = merge_qabl_infos(entry->second, info);
    }
  }
  if (span.on()) span.ret(fmt::format("{} resources", found.size()));
  return found;
}

}  // namespace qurel::net::routing::hat::broker
