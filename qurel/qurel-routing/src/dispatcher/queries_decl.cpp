#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>

#include "dispatcher/resource_ids.hpp"

#include <utility>
#include <variant>
#include <vector>

namespace qurel::net::routing {

namespace detail::queries_decl {

using Info = message::QueryableInfoType;

void merge_into(std::optional<Info>& acc, const Info& next) {
  acc = acc ? hat::merge_qabl_infos(*acc, next) : next;
}

// The merged queryable information that the strategies of every region but `region` report on
// `res`, in map order; none when none reports one.
std::optional<Info> merged_info_of_others(const Tables& t, const Region& region, const std::shared_ptr<Resource>& res) {
  std::optional<Info> merged;
  t.hats.for_each([&](const Region& of, const std::unique_ptr<hat::HatTrait>& hat) {
    if (of == region) return;
    if (std::optional<Info> info = hat->remote_queryables_of(t.data, res)) merge_into(merged, *info);
  });
  return merged;
}

// Every strategy propagates `res` with what the other regions report, computed just before
// its own call so that earlier propagations are seen.
void propagate_to_every_region(Tables& t, DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  t.hats.for_each([&](const Region& region, std::unique_ptr<hat::HatTrait>& hat) {
    hat->propagate_queryable(ctx, res, merged_info_of_others(t, region, res));
  });
}

// The last queryable of the face's region on `res` is gone: withdraw it, or tell the regions
// that still hold some what the others hold.
void after_last_unregistered(Tables& t, DispatchContext& ctx, const Region& own_region,
                             std::shared_ptr<Resource> res) {
  std::vector<std::pair<Region, Info>> holders;
  t.hats.for_each([&](const Region& region, const std::unique_ptr<hat::HatTrait>& hat) {
    if (region == own_region) return;
    if (std::optional<Info> info = hat->remote_queryables_of(t.data, res)) holders.emplace_back(region, *info);
  });
  if (holders.empty()) {
    t.hats.for_each([&](const Region&, std::unique_ptr<hat::HatTrait>& hat) { hat->unpropagate_queryable(ctx, res); });
    Resource::clean(res);
    return;
  }
  if (holders.size() == 1) {
    (*t.hats.get(holders.front().first))->unpropagate_last_non_owned_queryable(ctx, res);
    return;
  }
  t.hats.for_each([&](const Region& region, std::unique_ptr<hat::HatTrait>& hat) {
    std::optional<Info> merged;
    for (const auto& [of, info] : holders) {
      if (of != region) merge_into(merged, info);
    }
    hat->propagate_queryable(ctx, res, merged);
  });
}

}  // namespace detail::queries_decl

namespace qd = detail::queries_decl;

void Face::declare_queryable(InterestBook& interests, DeclarationSink& sink, message::EntityId id,
                             const message::WireExpr& expr, NodeId node_id, const message::QueryableInfoType& info) {
  std::optional<log::Span> span;
  enter_declare_span(span, "declare_queryable", id, expr, node_id, &info);
  if (std::optional<MappedExpr> mapped = with_mapped_expr(*this, expr)) {
    Tables& t = *mapped->tables;
    DispatchContext ctx{tables, t.data, state, sink, interests};
    hat::HatTrait& own = region_hat(t, *state);
    own.register_queryable(ctx, id, mapped->res, node_id, info);
    own.disable_query_routes(mapped->res);
    qd::propagate_to_every_region(t, ctx, mapped->res);
  }
  QLOG(debug, kFaceLogTarget, "return=()");
}

void Face::undeclare_queryable(InterestBook& interests, DeclarationSink& sink, message::EntityId id,
                               const message::WireExpr& expr, NodeId node_id) {
  std::optional<log::Span> span;
  enter_declare_span(span, "undeclare_queryable", id, expr, node_id);
  if (std::optional<MappedExpr> mapped = with_mapped_nullable_expr(*this, expr, MissingResource::Drop)) {
    Tables& t = *mapped->tables;
    DispatchContext ctx{tables, t.data, state, sink, interests};
    hat::HatTrait& own = region_hat(t, *state);
    hat::UnregisterEntityResult result = own.unregister_queryable(ctx, id, mapped->res, node_id);
    // Only the handle taken below may hold the resource when it is cleaned.
    mapped->res.reset();
    if (auto* update = std::get_if<hat::UnregisterEntityResult::InfoUpdate>(&result.value)) {
      std::shared_ptr<Resource> res = std::move(update->res);
      own.disable_query_routes(res);
      qd::propagate_to_every_region(t, ctx, res);
      Resource::drop_idle_face_context(res, state->id);
    } else if (auto* last = std::get_if<hat::UnregisterEntityResult::LastUnregistered>(&result.value)) {
      std::shared_ptr<Resource> res = std::move(last->res);
      own.disable_query_routes(res);
      Resource::drop_idle_face_context(res, state->id);
      qd::after_last_unregistered(t, ctx, state->region, std::move(res));
    }
  }
  QLOG(debug, kFaceLogTarget, "return=()");
}

}  // namespace qurel::net::routing
