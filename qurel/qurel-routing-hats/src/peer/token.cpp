// The peer strategy's liveliness tokens: only tokens of other regions are told to the region
// (North faces unasked, South peer faces through a matching token interest), and withdrawn by
// the id they were told under, or by key under a fresh id from a face that only asked.
#include <qurel/log/log.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/peer.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "common/hat_span.hpp"
#include "common/replaced_declarations.hpp"
#include "peer/peer_ops.hpp"

namespace qurel::net::routing::hat::peer {

namespace {

constexpr const char* kTokenTarget = "qurel::net::routing::hat::peer::token";

const log::Target& token_target() {
  static const log::Target target{kTokenTarget};
  return target;
}

// Whether the face holds an interest in tokens that asks for `res`.
bool asks_for_token(const HatFace& face, const std::shared_ptr<Resource>& res) {
  return std::ranges::any_of(face.remote_interests, [&](const auto& entry) {
    return entry.second.opts.tokens_set() && ops::interest_covers(entry.second, res);
  });
}

}  // namespace

void Hat::register_token(DispatchContext& ctx, message::EntityId id, const std::shared_ptr<Resource>& res, NodeId) {
  HatSpan span(token_target(), log::Level::debug);
  if (span.on()) {
    span.open("register_token", {{"self", region().to_string()}, {"id", std::to_string(id)}, {"res", res->expr()}});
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
  if (span.on()) span.open("unregister_token", {{"self", region().to_string()}, {"id", std::to_string(id)}});
  HatFace& face = face_hat(*ctx.src_face);
  auto found = face.remote_tokens.find(id);
  if (found == face.remote_tokens.end()) {
    QLOG(error, kTokenTarget, "Unknown token id={}", id);
    span.ret("None");
    return nullptr;
  }
  std::shared_ptr<Resource> res = std::move(found->second);
  face.remote_tokens.erase(found);
  if (std::ranges::any_of(face.remote_tokens,
                          [&](const auto& entry) { return ResourceKeyEqual{}(entry.second, res); })) {
    QLOG(debug, kTokenTarget, "Duplicated token id={} res={}", id, res->expr());
    span.ret("None");
    return nullptr;
  }
  if (auto* fctx = res->face_ctxs.get(ctx.src_face->id)) (*fctx)->token = false;
  if (span.on()) span.ret(fmt::format("Some({})", res->expr()));
  return res;
}

ResourceSet Hat::unregister_face_tokens(DispatchContext& ctx) {
  HatSpan span(token_target(), log::Level::debug);
  if (span.on()) span.open("unregister_face_tokens", {{"self", region().to_string()}});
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
  if (span.on()) span.open("propagate_token", {{"self", region().to_string()}, {"res", res->expr()}});
  if (!owns(*ctx.src_face)) {
    for (const std::shared_ptr<FaceState>& dst : owned_faces(ctx.tables)) maybe_propagate_token(ctx, dst, res);
  }
  span.ret("()");
}

void Hat::maybe_propagate_token(DispatchContext& ctx, const std::shared_ptr<FaceState>& dst,
                                const std::shared_ptr<Resource>& res) const {
  HatFace& face = face_hat(*dst);
  if (face.local_tokens.contains(res)) return;
  if (!dst->region.is_north() && !asks_for_token(face, res)) return;
  const std::uint32_t id = face.take_id();
  face.local_tokens.emplace(res, id);
  ops::send(ctx, token_target(), dst, message::DeclareToken{id, Resource::decl_key(res, dst, ctx.sink)}, res->expr());
}

void Hat::unpropagate_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  HatSpan span(token_target(), log::Level::debug);
  if (span.on()) span.open("unpropagate_token", {{"self", region().to_string()}, {"res", res->expr()}});
  if (!owns(*ctx.src_face)) {
    for (const std::shared_ptr<FaceState>& face : owned_faces(ctx.tables)) maybe_unpropagate_token(ctx, face, res);
  }
  span.ret("()");
}

void Hat::maybe_unpropagate_token(DispatchContext& ctx, const std::shared_ptr<FaceState>& face,
                                  const std::shared_ptr<Resource>& res) const {
  HatFace& hat = face_hat(*face);
  if (auto told = hat.local_tokens.find(res); told != hat.local_tokens.end()) {
    const std::uint32_t id = told->second;
    hat.local_tokens.erase(told);
    ops::send(ctx, token_target(), face, message::UndeclareToken{id, message::WireExpr::empty()}, res->expr());
    return;
  }
  // A face that asked but was not told is told the withdrawal by key, under an id never kept.
  if (asks_for_token(hat, res)) {
    ops::send(ctx, token_target(), face,
              message::UndeclareToken{hat.take_id(), Resource::get_best_key(res, "", face->id)}, res->expr());
  }
}

bool Hat::remote_tokens_of(const TablesData&, const std::shared_ptr<Resource>& res) const {
  HatSpan span(token_target(), log::Level::trace);
  if (span.on()) span.open("remote_tokens_of", {{"self", region().to_string()}, {"res", res->expr()}});
  const bool found = std::ranges::any_of(
      res->face_ctxs, [&](const auto& entry) { return entry.second->token && owns(*entry.second->face); });
  span.ret(found ? "true" : "false");
  return found;
}

ResourceSet Hat::remote_tokens_matching(const TablesData& tables, const std::shared_ptr<Resource>& res) const {
  HatSpan span(token_target(), log::Level::trace);
  if (span.on()) span.open("remote_tokens_matching", {{"self", region().to_string()}, {"res", ops::res_text(res)}});
  ResourceSet found;
  for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    for (const auto& [id, token] : face_hat(*face).remote_tokens) {
      if (!res || Resource::matches(res, token)) found.insert(token);
    }
  }
  if (span.on()) span.ret(fmt::format("{} resources", found.size()));
  return found;
}

ResourceMap<Sources> Hat::sourced_tokens(const TablesData& tables) const {
  HatSpan span(token_target(), log::Level::debug);
  if (span.on()) span.open("sourced_tokens", {{"self", region().to_string()}});
  ResourceMap<Sources> sources;
  for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    for (const auto& [id, token] : face_hat(*face).remote_tokens) sources[token].peers.push_back(face->qid);
  }
  if (span.on()) span.ret(fmt::format("{} resources", sources.size()));
  return sources;
}

}  // namespace qurel::net::routing::hat::peer
