// The router's liveliness tokens: the routers holding them and their declarations along the
// trees. Tokens are never routed.
#include <qurel/log/log.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/router.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>

#include <fmt/format.h>

#include "common/hat_span.hpp"
#include "router/router_parts.hpp"

namespace qurel::net::routing::hat::router {

namespace detail::token {

const log::Target& token_target() {
  static const log::Target target{"qurel::net::routing::hat::router::token"};
  return target;
}

}  // namespace detail::token

namespace dt = detail::token;

void Hat::register_token(DispatchContext& ctx, message::EntityId, const std::shared_ptr<Resource>& res,
                         NodeId node_id) {
  HatSpan span(dt::token_target(), log::Level::debug);
  if (span.on()) span.open("register_token", {{"self", region_.to_string()}, {"res", res->expr()}});
  const std::optional<QurelIdProto> router = get_router(*ctx.src_face, node_id);
  if (!router) {
    QLOG(error, "qurel::net::routing::hat::router::token", "Token from unknown router node_id={}", node_id);
    span.ret("()");
    return;
  }
  res_hat(*res).router_tokens.insert(*router);
  note_holder(token_resources_, tokens_by_router_, res, *router);
  propagate_sourced_token(ctx.tables, res, ctx.src_face, *router, ctx.sink);
  span.ret("()");
}

std::shared_ptr<Resource> Hat::unregister_token(DispatchContext& ctx, message::EntityId,
                                                const std::shared_ptr<Resource>& res, NodeId node_id) {
  HatSpan span(dt::token_target(), log::Level::debug);
  if (span.on()) span.open("unregister_token", {{"self", region_.to_string()}});
  const std::optional<QurelIdProto> router = get_router(*ctx.src_face, node_id);
  if (!router) {
    QLOG(error, "qurel::net::routing::hat::router::token", "Token from unknown router node_id={}", node_id);
    span.ret("None");
    return nullptr;
  }
  if (!res) {
    QLOG(error, "qurel::net::routing::hat::router::token", "Token undeclaration in router region with no resource");
    span.ret("None");
    return nullptr;
  }
  drop_holder(res_hat(*res).router_tokens, token_resources_, tokens_by_router_, res, *router);
  propagate_forget_sourced_token(ctx.tables, res, ctx.src_face, *router, ctx.sink);
  if (span.on()) span.ret(fmt::format("Some({})", res->expr()));
  return res;
}

ResourceSet Hat::unregister_face_tokens(DispatchContext& ctx) {
  release_link(ctx);
  return strip_departed(Held::Tokens);
}

void Hat::propagate_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  // Tokens of this region's routers travel through register_token along their own trees.
  if (owns(*ctx.src_face)) return;
  const QurelIdProto own = own_qid();
  if (!res_hat(*res).router_tokens.insert(own).second) return;
  note_holder(token_resources_, tokens_by_router_, res, own);
  propagate_sourced_token(ctx.tables, res, nullptr, own, ctx.sink);
}

void Hat::unpropagate_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  if (owns(*ctx.src_face)) return;
  const QurelIdProto own = own_qid();
  if (drop_holder(res_hat(*res).router_tokens, token_resources_, tokens_by_router_, res, own)) {
    propagate_forget_sourced_token(ctx.tables, res, nullptr, own, ctx.sink);
  }
}

bool Hat::remote_tokens_of(const TablesData&, const std::shared_ptr<Resource>& res) const {
  return held_by_other(res_hat(*res).router_tokens, own_qid());
}

ResourceSet Hat::remote_tokens_matching(const TablesData&, const std::shared_ptr<Resource>& res) const {
  ResourceSet out;
  const QurelIdProto& own = own_qid();
  for (const std::shared_ptr<Resource>& r : token_resources_) {
    if (held_by_other(res_hat(*r).router_tokens, own) && (!res || Resource::matches(res, r))) out.insert(r);
  }
  return out;
}

ResourceMap<Sources> Hat::sourced_tokens(const TablesData&) const {
  return router_sources(token_resources_, own_qid(), [&](const Resource& r) -> const auto& {
    return res_hat(r).router_tokens;
  });
}

}  // namespace qurel::net::routing::hat::router
