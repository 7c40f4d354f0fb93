// The broker's liveliness tokens: what its faces declare and what it tells faces that asked,
// the declaring face included.
#include <qurel/log/log.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/broker.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "broker/broker_ops.hpp"
#include "common/hat_span.hpp"
#include "common/replaced_declarations.hpp"

namespace qurel::net::routing::hat::broker {

namespace {

const log::Target& token_target() {
  static const log::Target target{"qurel::net::routing::hat::broker::token"};
  return target;
}

// Whether `face` holds an interest in tokens covering `res`.
bool wants_tokens(const HatFace& face, const std::shared_ptr<Resource>& res) {
  return std::ranges::any_of(face.remote_interests, [&](const auto& entry) {
    return entry.second.opts.tokens_set() && ops::interest_covers(entry.second, res);
  });
}

}  // namespace

void Hat::register_token(DispatchContext& ctx, message::EntityId id, const std::shared_ptr<Resource>& res, NodeId) {
  HatSpan span(token_target(), log::Level::debug);
  if (span.on()) {
    span.open("register_token", {{"self", region_.to_string()}, {"id", std::to_string(id)}, {"res", res->expr()}});
  }
  ops::face_context(res, ctx.src_face).token = true;
  HatFace& face = face_hat(*ctx.src_face);
  file_declaration(
      face.remote_tokens, face.replaced_tokens, id, res, [](const auto& token) -> const auto& { return token; });
  span.ret("()");
}

std::shared_ptr<Resource> Hat::unregister_token(DispatchContext& ctx, message::EntityId id,
                                                const std::shared_ptr<Resource>&, NodeId) {
  HatSpan span(token_target(), log::Level::debug);
  if (span.on()) span.open("unregister_token", {{"self", region_.to_string()}, {"id", std::to_string(id)}});
  HatFace& face = face_hat(*ctx.src_face);
  auto found = face.remote_tokens.find(id);
  if (found == face.remote_tokens.end()) {
    QLOG(error, "qurel::net::routing::hat::broker::token", "Unknown token id={}", id);
    span.ret("None");
    return nullptr;
  }
  std::shared_ptr<Resource> res = std::move(found->second);
  face.remote_tokens.erase(found);
  const bool duplicated =
      std::ranges::any_of(face.remote_tokens, [&](const auto& entry) { return ResourceKeyEqual{}(entry.second, res); });
  if (duplicated) {
    QLOG(debug, "qurel::net::routing::hat::broker::token", "Duplicated token id={} res={}", id, res->expr());
    span.ret("None");
    return nullptr;
  }
  if (auto* fctx = res->face_ctxs.get(ctx.src_face->id)) (*fctx)->token = false;
  if (span.on()) span.ret(fmt::format("Some({})", res->expr()));
  return res;
}

ResourceSet Hat::unregister_face_tokens(DispatchContext& ctx) {
  HatSpan span(token_target(), log::Level::debug);
  if (span.on()) span.open("unregister_face_tokens", {{"self", region_.to_string()}});
  HatFace& face = face_hat(*ctx.src_face);
  ResourceSet gone;
  for (auto& [id, res] : face.remote_tokens) {
    if (auto* fctx = res->face_ctxs.get(ctx.src_face->id)) (*fctx)->token = false;
    gone.insert(std::move(res));
  }
  face.remote_tokens.clear();
  drain_replaced(face.replaced_tokens, gone, [&](const std::shared_ptr<Resource>& res) {
    if (auto* fctx = res->face_ctxs.get(ctx.src_face->id)) (*fctx)->token = false;
  });
  if (span.on()) span.ret(fmt::format("{} resources", gone.size()));
  return gone;
}

void Hat::propagate_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  HatSpan span(token_target(), log::Level::debug);
  if (span.on()) span.open("propagate_token", {{"self", region_.to_string()}, {"res", res->expr()}});
  // The declaring face too: it may watch its own liveliness.
  for (const std::shared_ptr<FaceState>& dst : owned_faces(ctx.tables)) {
    HatFace& face = face_hat(*dst);
    if (face.local_tokens.contains(res) || !wants_tokens(face, res)) continue;
    const std::uint32_t id = ops::take_id(face);
    face.local_tokens.emplace(res, id);
    ops::send(ctx, token_target(), dst, message::DeclareToken{id, Resource::decl_key(res, dst, ctx.sink)}, res->expr());
  }
  span.ret("()");
}

void Hat::unpropagate_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  HatSpan span(token_target(), log::Level::debug);
  if (span.on()) span.open("unpropagate_token", {{"self", region_.to_string()}, {"res", res->expr()}});
  for (const std::shared_ptr<FaceState>& face : owned_faces(ctx.tables)) maybe_unpropagate_token(ctx, face, res);
  span.ret("()");
}

void Hat::maybe_unpropagate_token(DispatchContext& ctx, const std::shared_ptr<FaceState>& dst,
                                  const std::shared_ptr<Resource>& res) const {
  HatFace& face = face_hat(*dst);
  auto told = face.local_tokens.find(res);
  if (told != face.local_tokens.end()) {
    const std::uint32_t id = told->second;
    face.local_tokens.erase(told);
    ops::send(ctx, token_target(), dst, message::UndeclareToken{id, message::WireExpr::empty()}, res->expr());
    return;
  }
  // Told through a current interest under id 0, or never told: the face still learns by key.
  if (wants_tokens(face, res)) {
    ops::send(ctx, token_target(), dst, message::UndeclareToken{0, Resource::get_best_key(res, "", dst->id)},
              res->expr());
  }
}

void Hat::unpropagate_last_non_owned_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  HatSpan span(token_target(), log::Level::debug);
  if (span.on()) span.open("unpropagate_last_non_owned_token", {{"self", region_.to_string()}, {"res", res->expr()}});
  std::shared_ptr<FaceState> last;
  std::size_t holders = 0;
  for (const auto& fctx : owned_face_contexts(*res)) {
    if (!fctx->token) continue;
    ++holders;
    last = fctx->face;
  }
  if (holders == 1) maybe_unpropagate_token(ctx, last, res);
  span.ret("()");
}

bool Hat::remote_tokens_of(const TablesData&, const std::shared_ptr<Resource>& res) const {
  HatSpan span(token_target(), log::Level::trace);
  if (span.on()) span.open("remote_tokens_of", {{"self", region_.to_string()}, {"res", res->expr()}});
  bool found = false;
  for (const auto& [id, fctx] : res->face_ctxs) {
    if (fctx->token && owns(*fctx->face)) {
      found = true;
      break;
    }
  }
  span.ret(found ? "true" : "false");
  return found;
}

ResourceMap<Sources> Hat::sourced_tokens(const TablesData& tables) const {
  HatSpan span(token_target(), log::Level::debug);
  if (span.on()) span.open("sourced_tokens", {{"self", region_.to_string()}});
  ResourceMap<Sources> sources;
  for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    for (const auto& [id, token] : face_hat(*face).remote_tokens) sources[token].clients.push_back(face->qid);
  }
  if (span.on()) span.ret(fmt::format("{} resources", sources.size()));
  return sources;
}

ResourceSet Hat::remote_tokens_matching(const TablesData& tables, const std::shared_ptr<Resource>& res) const {
  HatSpan span(token_target(), log::Level::trace);
  if (span.on()) {
    span.open("remote_tokens_matching", {{"self", region_.to_string()}, {"res", res ? res->expr() : "None"}});
  }
  ResourceSet found;
  for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    for (const auto& [id, token] : face_hat(*face).remote_tokens) {
      if (!res || Resource::matches(res, token)) found.insert(token);
    }
  }
  if (span.on()) span.ret(fmt::format("{} resources", found.size()));
  return found;
}

}  // namespace qurel::net::routing::hat::broker
