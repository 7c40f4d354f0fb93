#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/internal/inter_region_filter.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include "dispatcher/resource_ids.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qurel::net::routing {

namespace detail::token {

constexpr const char* kInterestsTarget = "qurel::net::routing::dispatcher::interests";
constexpr const char* kTokenTarget = "qurel::net::routing::dispatcher::token";

const log::Target& token_target() {
  static const log::Target handle{kTokenTarget};
  return handle;
}

void enter_token_span(std::optional<log::Span>& span, std::string_view name, message::EntityId id,
                      const std::optional<message::InterestId>* interest_id, const message::WireExpr& expr,
                      NodeId node_id) {
  if (!log::enabled(kTokenTarget, log::Level::debug)) return;
  if (interest_id == nullptr) {
    span.emplace(name, std::initializer_list<log::SpanField>{{"id", std::to_string(id)},
                                                             {"expr", fmt::format("{}", expr)},
                                                             {"node_id", std::to_string(node_id)}});
    return;
  }
  span.emplace(name, std::initializer_list<log::SpanField>{
                         {"id", std::to_string(id)},
                         {"interest_id", *interest_id ? std::to_string(**interest_id) : std::string("None")},
                         {"expr", fmt::format("{}", expr)},
                         {"node_id", std::to_string(node_id)}});
}

hat::HatTrait& hat_of(Tables& t, const Region& region) {
  std::unique_ptr<hat::HatTrait>* hat = t.hats.get(region);
  QUREL_ASSERT(hat != nullptr, "a region named by a strategy always has a strategy");
  return **hat;
}

}  // namespace detail::token

namespace dt = detail::token;

void Face::declare_token(InterestBook& interests, DeclarationSink& sink, message::EntityId id,
                         std::optional<message::InterestId> interest_id, const message::WireExpr& expr,
                         NodeId node_id) {
  std::optional<log::Span> span;
  dt::enter_token_span(span, "declare_token", id, &interest_id, expr, node_id);
  if (interest_id && !state->region.is_north()) {
    QLOG(error, dt::kTokenTarget,
         "Received token with interest id from south-bound face. This message should only flow downstream src={} "
         "id={}",
         state->to_string(), *interest_id);
    return;
  }
  std::optional<MappedExpr> mapped = with_mapped_expr(*this, expr);
  if (!mapped) return;
  Tables& t = *mapped->tables;
  const std::shared_ptr<Resource>& res = mapped->res;
  DispatchContext ctx{tables, t.data, state, sink, interests};
  hat::HatTrait& own = region_hat(t, *state);
  const std::optional<protocol::QurelIdProto> src_qid = own.remote_node_id_to_qid(*state, node_id);
  if (interest_id) {
    hat::RouteCurrentDeclareResult result = own.route_current_token(ctx, *interest_id, res);
    if (std::holds_alternative<hat::RouteCurrentDeclareResult::Noop>(result.value)) return;
    if (auto* crumb = std::get_if<hat::RouteCurrentDeclareResult::Breadcrumb>(&result.value)) {
      const message::InterestMode mode = crumb->interest.mode;
      if (mode == message::InterestMode::Future || mode == message::InterestMode::CurrentFuture) {
        own.register_token(ctx, id, res, node_id);
      }
      dt::hat_of(t, crumb->interest.src_region).propagate_current_token(ctx, res, crumb->interest);
      return;
    }
  }
  own.register_token(ctx, id, res, node_id);
  t.hats.for_each([&](const Region& region, std::unique_ptr<hat::HatTrait>& hat) {
    if (InterRegionFilter{state->region, region, src_qid, state->qid, std::nullopt}.resolve(t)) {
      hat->propagate_token(ctx, res);
    }
  });
}

void Face::undeclare_token(InterestBook& interests, DeclarationSink& sink, message::EntityId id,
                           const message::WireExpr& expr, NodeId node_id) {
  std::optional<log::Span> span;
  dt::enter_token_span(span, "undeclare_token", id, nullptr, expr, node_id);
  std::optional<MappedExpr> mapped = with_mapped_nullable_expr(*this, expr, MissingResource::Create);
  if (!mapped) return;
  Tables& t = *mapped->tables;
  DispatchContext ctx{tables, t.data, state, sink, interests};
  std::shared_ptr<Resource> res = region_hat(t, *state).unregister_token(ctx, id, mapped->res, node_id);
  // A resource made for this undeclaration (its key not the token's) goes again, or every such
  // message would leave a node in the tree.
  std::shared_ptr<Resource> resolved = std::move(mapped->res);
  if (!res) res = std::exchange(resolved, nullptr);
  if (resolved && resolved != res) Resource::clean(resolved);
  // Only the handle below may hold the resource when it is cleaned.
  resolved.reset();
  if (!res) return;
  std::vector<Region> holders;
  t.hats.for_each([&](const Region& region, const std::unique_ptr<hat::HatTrait>& hat) {
    if (hat->remote_tokens_of(t.data, res)) holders.push_back(region);
  });
  if (dt::token_target().enabled(log::Level::trace)) {
    std::string rem;
    for (const Region& region : holders) rem += (rem.empty() ? "" : ", ") + region.debug_string();
    QLOG(trace, dt::kTokenTarget, "rem=[{}]", rem);
  }
  if (holders.empty()) {
    t.hats.for_each([&](const Region&, std::unique_ptr<hat::HatTrait>& hat) { hat->unpropagate_token(ctx, res); });
  } else if (holders.size() == 1 && holders.front() != state->region) {
    dt::hat_of(t, holders.front()).unpropagate_last_non_owned_token(ctx, res);
  }
  Resource::drop_idle_face_context(res, state->id);
  if (holders.empty()) Resource::clean(res);
}

void Face::declare_final(InterestBook& interests, DeclarationSink& sink,
                         std::optional<message::InterestId> interest_id) {
  if (!interest_id) {
    QLOG(error, kFaceLogTarget, "Received DeclareFinal without interest id");
    return;
  }
  auto t = tables->tables.write(kTablesLockPoisoned);
  std::optional<log::Span> span;
  if (log::enabled(kFaceLogTarget, log::Level::debug)) {
    span.emplace("declare_final",
                 std::initializer_list<log::SpanField>{{"interest_id", std::to_string(*interest_id)}});
  }
  if (!state->region.is_north()) {
    QLOG(error, dt::kInterestsTarget, "Received DeclareFinal from south-bound face");
    return;
  }
  DispatchContext ctx{tables, t->data, state, sink, interests};
  hat::HatTrait& north = dt::hat_of(*t, Region::north());
  north.disable_all_routes(t->data);
  std::optional<hat::DeclareFinalRoute> route = north.route_declare_final(ctx, *interest_id);
  if (route) dt::hat_of(*t, route->src_region).send_declare_final(ctx, route->src_interest_id, route->src);
  QLOG(debug, kFaceLogTarget, "return=()");
}

}  // namespace qurel::net::routing
