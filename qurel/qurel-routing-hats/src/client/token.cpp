#include <qurel/log/log.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/client.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>

#include "client/client_parts.hpp"
#include "common/hat_span.hpp"

#include <string>
#include <utility>

namespace qurel::net::routing::hat::client {

namespace {

constexpr const char* kClientTokenTarget = "qurel::net::routing::hat::client::token";

const log::Target& client_token_target() {
  static const log::Target target{kClientTokenTarget};
  return target;
}

}  // namespace

void Hat::register_token(DispatchContext& ctx, message::EntityId id, const std::shared_ptr<Resource>& res, NodeId) {
  HatSpan span(client_token_target(), log::Level::debug);
  if (span.on()) {
    span.open("register_token",
              {{"self", region_.to_string()}, {"id", std::to_string(id)}, {"res", res->expr()}, {"_node_id", "0"}});
  }
  face_context(res, ctx.src_face).token = true;
  HatFace& face = face_hat(*ctx.src_face);
  file_entity(face.remote_tokens, face.replaced_tokens, id, res);
  span.ret("()");
}

std::shared_ptr<Resource> Hat::unregister_token(DispatchContext& ctx, message::EntityId id,
                                                const std::shared_ptr<Resource>& res, NodeId) {
  HatSpan span(client_token_target(), log::Level::debug);
  if (span.on()) {
    span.open("unregister_token", {{"self", region_.to_string()},
                                   {"id", std::to_string(id)},
                                   {"res", res ? res->expr() : std::string("None")},
                                   {"_node_id", "0"}});
  }
  RemovedEntity removed = remove_entity(face_hat(*ctx.src_face).remote_tokens, id);
  if (!removed.res) {
    QLOG(error, kClientTokenTarget, "Unknown token id={}", id);
  } else if (removed.duplicate) {
    QLOG(debug, kClientTokenTarget, "Duplicated token id={} res={}", id, removed.res->expr());
    removed.res.reset();
  } else if (FaceContext* fctx = find_face_context(*removed.res, ctx.src_face->id)) {
    fctx->token = false;
  }
  span.ret(removed.res ? removed.res->expr() : std::string("None"));
  return removed.res;
}

ResourceSet Hat::unregister_face_tokens(DispatchContext& ctx) {
  HatSpan span(client_token_target(), log::Level::debug);
  if (span.on()) span.open("unregister_face_tokens", {{"self", region_.to_string()}});
  HatFace& face = face_hat(*ctx.src_face);
  ResourceSet removed = drain_entities(face.remote_tokens, face.replaced_tokens, ctx.src_face->id, &FaceContext::token);
  span.ret(removed.size());
  return removed;
}

void Hat::propagate_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  HatSpan span(client_token_target(), log::Level::debug);
  if (span.on()) span.open("propagate_token", {{"self", region_.to_string()}, {"res", res->expr()}});
  // A token from upstream is not declared back there.
  if (std::shared_ptr<FaceState> up = ctx.src_face->region == region_ ? nullptr : upstream_face(ctx.tables)) {
    declare_upstream_once(ctx, up, face_hat(*up).local_tokens, res, client_token_target(), declare_token_body);
  }
  span.ret("()");
}

void Hat::unpropagate_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  HatSpan span(client_token_target(), log::Level::debug);
  if (span.on()) span.open("unpropagate_token", {{"self", region_.to_string()}, {"res", res->expr()}});
  std::shared_ptr<FaceState> up = upstream_face(ctx.tables);
  if (!up) {
    QLOG(debug, kClientTokenTarget, "Client region is empty; won't unpropagate token upstream");
  } else {
    undeclare_upstream(ctx, up, face_hat(*up).local_tokens, res, client_token_target(),
                       [](std::uint32_t id) -> message::DeclareBody {
                         return message::UndeclareToken{id, message::WireExpr::empty()};
                       });
  }
  span.ret("()");
}

bool Hat::remote_tokens_of(const TablesData&, const std::shared_ptr<Resource>& res) const {
  for (auto [id, fctx] : res->face_ctxs) {
    if (fctx->token && owns(*fctx->face)) return true;
  }
  return false;
}

ResourceSet Hat::remote_tokens_matching(const TablesData& tables, const std::shared_ptr<Resource>& res) const {
  ResourceSet found;
  for (const auto& [face_id, face] : tables.faces) {
    if (!owns(*face)) continue;
    for (const auto& [id, token] : face_hat(*face).remote_tokens) {
      if (!res || Resource::matches(res, token)) found.insert(token);
    }
  }
  return found;
}

ResourceMap<Sources> Hat::sourced_tokens(const TablesData& tables) const {
  HatSpan span(client_token_target(), log::Level::debug);
  if (span.on()) span.open("sourced_tokens", {{"self", region_.to_string()}});
  ResourceMap<Sources> sources;
  for (const auto& [face_id, face] : tables.faces) {
    if (!owns(*face)) continue;
    for (const auto& [id, token] : face_hat(*face).remote_tokens) add_face_source(sources, token, *face);
  }
  span.ret(sources.size());
  return sources;
}

}  // namespace qurel::net::routing::hat::client
