#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>

#include "dispatcher/resource_ids.hpp"

#include <vector>

namespace qurel::net::routing {

void Face::declare_subscriber(InterestBook& interests, DeclarationSink& sink, message::EntityId id,
                              const message::WireExpr& expr, NodeId node_id) {
  std::optional<log::Span> span;
  enter_declare_span(span, "declare_subscriber", id, expr, node_id);
  if (std::optional<MappedExpr> mapped = with_mapped_expr(*this, expr)) {
    Tables& t = *mapped->tables;
    const std::shared_ptr<Resource>& res = mapped->res;
    DispatchContext ctx{tables, t.data, state, sink, interests};
    hat::HatTrait& own = region_hat(t, *state);
    own.register_subscriber(ctx, id, res, node_id, hat::SubscriberInfo{});
    own.disable_data_routes(res);
    t.hats.for_each([&](const Region& region, std::unique_ptr<hat::HatTrait>& hat) {
      // Every other strategy is asked, so that each sees the question.
      bool other = false;
      t.hats.for_each([&](const Region& of, const std::unique_ptr<hat::HatTrait>& asked) {
        if (of != region && asked->remote_subscribers_of(t.data, res)) other = true;
      });
      hat->propagate_subscriber(ctx, res, other ? std::optional(hat::SubscriberInfo{}) : std::nullopt);
    });
  }
  QLOG(debug, kFaceLogTarget, "return=()");
}

void Face::undeclare_subscriber(InterestBook& interests, DeclarationSink& sink, message::EntityId id,
                                const message::WireExpr& expr, NodeId node_id) {
  std::optional<log::Span> span;
  enter_declare_span(span, "undeclare_subscriber", id, expr, node_id);
  if (std::optional<MappedExpr> mapped = with_mapped_nullable_expr(*this, expr, MissingResource::Drop)) {
    Tables& t = *mapped->tables;
    DispatchContext ctx{tables, t.data, state, sink, interests};
    hat::HatTrait& own = region_hat(t, *state);
    std::shared_ptr<Resource> res = own.unregister_subscriber(ctx, id, mapped->res, node_id);
    // Only the handle below may hold the resource when it is cleaned.
    mapped->res.reset();
    if (res) {
      own.disable_data_routes(res);
      std::vector<hat::HatTrait*> holders;
      t.hats.for_each([&](const Region&, std::unique_ptr<hat::HatTrait>& hat) {
        if (hat->remote_subscribers_of(t.data, res)) holders.push_back(hat.get());
      });
      if (holders.empty()) {
        t.hats.for_each([&](const Region&, std::unique_ptr<hat::HatTrait>& hat) { hat->unpropagate_subscriber(ctx, res); });
      } else if (holders.size() == 1) {
        holders.front()->unpropagate_last_non_owned_subscriber(ctx, res);
      }
      Resource::drop_idle_face_context(res, state->id);
      if (holders.empty()) Resource::clean(res);
    }
  }
  QLOG(debug, kFaceLogTarget, "return=()");
}

}  // namespace qurel::net::routing
