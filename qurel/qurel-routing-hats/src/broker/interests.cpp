// The broker's interests: the current part answered at once to the requester (the faces of
// its region ask, the broker answers under the interest's id), the future part recorded for
// the subscriber, queryable and token operations; the upstream side is the North strategy's.
#include <qurel/log/log.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/broker.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#include "broker/broker_ops.hpp"
#include "common/hat_span.hpp"

namespace qurel::net::routing::hat::broker {

namespace {

// A broker region is never North: the core sends it none of the upstream interest operations.
[[noreturn]] void north_bound_broker_hat() {
  ::qurel::detail::assert_failed("internal error: entered unreachable code: north-bound broker hat", "false",
                                 std::source_location::current());
}

const log::Target& interests_target() {
  static const log::Target target{"qurel::net::routing::hat::broker::interests"};
  return target;
}

// The face a requester names: the broker makes its requesters of faces only.
const std::shared_ptr<FaceState>& requester_face(const Remote& src) {
  const std::shared_ptr<FaceState>* face = src.as_face();
  QUREL_ASSERT(face != nullptr && *face != nullptr, "a broker's requester is always a face");
  return *face;
}

std::string res_text(const std::shared_ptr<Resource>& res) { return res ? res->expr() : "None"; }

}  // namespace

RouteInterestResult Hat::route_interest(DispatchContext&, const message::Interest&, const std::shared_ptr<Resource>&,
                                        const Remote&) {
  north_bound_broker_hat();
}

void Hat::route_interest_final(DispatchContext&, const message::Interest&, const RemoteInterest&) {
  north_bound_broker_hat();
}

std::optional<DeclareFinalRoute> Hat::route_declare_final(DispatchContext&, message::InterestId) {
  north_bound_broker_hat();
}

RouteCurrentDeclareResult Hat::route_current_token(DispatchContext&, message::InterestId,
                                                   const std::shared_ptr<Resource>&) {
  north_bound_broker_hat();
}

}  // namespace qurel::net::routing::hat::broker

namespace qurel::net::routing::hat::broker {

void Hat::send_current_subscribers(DispatchContext& ctx, const message::Interest& msg,
                                   const std::shared_ptr<Resource>& res, const ResourceMap<SubscriberInfo>& others) {
  HatSpan span(interests_target(), log::Level::debug);
  if (span.on()) {
    span.open(
        "send_current_subscribers",
        {{"self", region_.to_string()}, {"res", res_text(res)}, {"other_matches", std::to_string(others.size())}});
  }
  const std::shared_ptr<FaceState>& requester = ctx.src_face;
  HatFace& face = face_hat(*requester);
  auto next_id = [&] { return ops::take_id(face); };
  ResourceSet candidates;
  for (const auto& [other, info] : others) candidates.insert(other);
  for (const std::shared_ptr<FaceState>& owner : owned_faces(ctx.tables)) {
    if (owner->id == requester->id) continue;
    for (const auto& [id, sub] : face_hat(*owner).remote_subs) {
      if (!res || Resource::matches(res, sub)) candidates.insert(sub);
    }
  }
  const bool current_only = msg.mode == message::InterestMode::Current;
  if (msg.options.aggregate_set()) {
    if (!res) {
      span.ret("()");
      return;
    }
    if (!current_only) {
      for (const auto& candidate : candidates) face.local_subs.insert_simple_resource(candidate, next_id, {});
      auto aggregate = face.local_subs.insert_aggregated_resource(res, next_id, {msg.id});
      if (aggregate.info) {
        ops::send(ctx, interests_target(), requester,
                  message::DeclareSubscriber{aggregate.id, Resource::decl_key(res, requester, ctx.sink)}, res->expr(), msg.id);
      }
    } else if (!candidates.empty()) {
      ops::send(ctx, interests_target(), requester, message::DeclareSubscriber{0, Resource::decl_key(res, requester, ctx.sink)},
                res->expr(), msg.id);
    }
    span.ret("()");
    return;
  }
  for (const auto& candidate : candidates) {
    const std::uint32_t id =
        current_only ? 0 : face.local_subs.insert_simple_resource(candidate, next_id, {msg.id}).first;
    ops::send(ctx, interests_target(), requester,
              message::DeclareSubscriber{id, Resource::decl_key(candidate, requester, ctx.sink)}, candidate->expr(), msg.id);
  }
  span.ret("()");
}

void Hat::send_current_queryables(DispatchContext& ctx, const message::Interest& msg,
                                  const std::shared_ptr<Resource>& res,
                                  const ResourceMap<message::QueryableInfoType>& others) {
  HatSpan span(interests_target(), log::Level::debug);
  if (span.on()) {
    span.open(
        "send_current_queryables",
        {{"self", region_.to_string()}, {"res", res_text(res)}, {"other_matches", std::to_string(others.size())}});
  }
  const std::shared_ptr<FaceState>& requester = ctx.src_face;
  HatFace& face = face_hat(*requester);
  auto next_id = [&] { return ops::take_id(face); };
  ResourceMap<message::QueryableInfoType> candidates = others;
  for (const std::shared_ptr<FaceState>& owner : owned_faces(ctx.tables)) {
    if (owner->id == requester->id) continue;
    for (const auto& [id, qabl] : face_hat(*owner).remote_qabls) {
      const auto& [qabl_res, info] = qabl;
      if (!qabl_res->has_context() || (res && !Resource::matches(res, qabl_res))) continue;
      auto [entry, inserted] = candidates.emplace(qabl_res, info);
      if (!inserted) entry->second = merge_qabl_infos(entry->second, info);
    }
  }
  const bool current_only = msg.mode == message::InterestMode::Current;
  if (msg.options.aggregate_set()) {
    if (!res) {
      span.ret("()");
      return;
    }
    std::optional<message::QueryableInfoType> info;
    if (!current_only) {
      for (const auto& [candidate, candidate_info] : candidates) {
        face.local_qabls.insert_simple_resource(candidate, candidate_info, next_id, {});
      }
      auto aggregate = face.local_qabls.insert_aggregated_resource(res, next_id, {msg.id});
      if (aggregate.info) {
        ops::send(ctx, interests_target(), requester,
                  message::DeclareQueryable{aggregate.id, Resource::decl_key(res, requester, ctx.sink), *aggregate.info},
                  res->expr(), msg.id);
      }
    } else {
      // Folded as an aggregate's members are: complete only through a complete queryable whose
      // key includes the interest's, the distance preferring such queryables.
      for (const auto& [candidate, candidate_info] : candidates) {
        info = LocalResourceInfoTrait<message::QueryableInfoType>::aggregate(info, candidate_info,
                                                                             local_resource_includes(candidate, res));
      }
      if (info) {
        ops::send(ctx, interests_target(), requester,
                  message::DeclareQueryable{0, Resource::decl_key(res, requester, ctx.sink), *info}, res->expr(), msg.id);
      }
    }
    span.ret("()");
    return;
  }
  for (const auto& [candidate, info] : candidates) {
    const std::uint32_t id =
        current_only ? 0 : face.local_qabls.insert_simple_resource(candidate, info, next_id, {msg.id}).first;
    ops::send(ctx, interests_target(), requester,
              message::DeclareQueryable{id, Resource::decl_key(candidate, requester, ctx.sink), info}, candidate->expr(), msg.id);
  }
  span.ret("()");
}

void Hat::send_current_tokens(DispatchContext& ctx, const message::Interest& msg, const std::shared_ptr<Resource>& res,
                              const ResourceSet& others) {
  HatSpan span(interests_target(), log::Level::debug);
  if (span.on()) {
    span.open(
        "send_current_tokens",
        {{"self", region_.to_string()}, {"res", res_text(res)}, {"other_matches", std::to_string(others.size())}});
  }
  const std::shared_ptr<FaceState>& requester = ctx.src_face;
  HatFace& face = face_hat(*requester);
  ResourceSet candidates = others;
  // The requester's own tokens count: a face may watch its own liveliness.
  for (const std::shared_ptr<FaceState>& owner : owned_faces(ctx.tables)) {
    for (const auto& [id, token] : face_hat(*owner).remote_tokens) {
      if (!res || Resource::matches(res, token)) candidates.insert(token);
    }
  }
  for (const auto& candidate : candidates) {
    std::uint32_t id = 0;
    if (msg.mode != message::InterestMode::Current) {
      auto [entry, inserted] = face.local_tokens.try_emplace(candidate, 0);
      if (inserted) entry->second = ops::take_id(face);
      id = entry->second;
    }
    ops::send(ctx, interests_target(), requester, message::DeclareToken{id, Resource::decl_key(candidate, requester, ctx.sink)},
              candidate->expr(), msg.id);
  }
  span.ret("()");
}

void Hat::propagate_current_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res,
                                  const CurrentInterest& interest) {
  HatSpan span(interests_target(), log::Level::debug);
  if (span.on()) {
    span.open("propagate_current_token",
              {{"self", region_.to_string()}, {"res", res->expr()}, {"interest", interest.debug_string()}});
  }
  const std::shared_ptr<FaceState>& requester = requester_face(interest.src);
  HatFace& face = face_hat(*requester);
  if (face.local_tokens.contains(res)) {
    QLOG(debug, "qurel::net::routing::hat::broker::interests", "Already propagated");
    span.ret("()");
    return;
  }
  std::uint32_t id = 0;
  if (interest.mode != message::InterestMode::Current) {
    id = ops::take_id(face);
    face.local_tokens.emplace(res, id);
  }
  ops::send(ctx, interests_target(), requester, message::DeclareToken{id, Resource::decl_key(res, requester, ctx.sink)},
            res->expr(), interest.src_interest_id);
  span.ret("()");
}

void Hat::send_declare_final(DispatchContext& ctx, message::InterestId interest_id, const Remote& src) {
  HatSpan span(interests_target(), log::Level::debug);
  if (span.on()) span.open("send_declare_final", {{"self", region_.to_string()}, {"id", std::to_string(interest_id)}});
  ops::send(ctx, interests_target(), requester_face(src), message::DeclareFinal{}, std::nullopt, interest_id);
  span.ret("()");
}

void Hat::register_interest(DispatchContext& ctx, const message::Interest& msg, const std::shared_ptr<Resource>& res) {
  HatSpan span(interests_target(), log::Level::debug);
  if (span.on()) span.open("register_interest", {{"self", region_.to_string()}, {"res", res_text(res)}});
  auto [entry, inserted] =
      face_hat(*ctx.src_face).remote_interests.try_emplace(msg.id, RemoteInterest{res, msg.options, msg.mode});
  if (!inserted) QLOG(error, "qurel::net::routing::hat::broker::interests", "Interest ids cannot be re-used");
  span.ret("()");
}

std::optional<RemoteInterest> Hat::unregister_interest(DispatchContext& ctx, const message::Interest& msg) {
  HatSpan span(interests_target(), log::Level::debug);
  if (span.on()) span.open("unregister_interest", {{"self", region_.to_string()}, {"id", std::to_string(msg.id)}});
  HatFace& face = face_hat(*ctx.src_face);
  auto found = face.remote_interests.find(msg.id);
  if (found == face.remote_interests.end()) {
    QLOG(error, "qurel::net::routing::hat::broker::interests", "Unknown interest");
    span.ret("None");
    return std::nullopt;
  }
  RemoteInterest removed = std::move(found->second);
  face.remote_interests.erase(found);
  // Withdrawn upstream only when no face of the region still holds an equal interest.
  for (const std::shared_ptr<FaceState>& owner : owned_faces(ctx.tables)) {
    for (const auto& [id, held] : face_hat(*owner).remote_interests) {
      if (held == removed) {
        span.ret("None");
        return std::nullopt;
      }
    }
  }
  if (span.on()) span.ret(fmt::format("Some({})", removed.debug_string()));
  return removed;
}

RemoteInterestSet Hat::remote_interests(const TablesData& tables) const {
  HatSpan span(interests_target(), log::Level::trace);
  if (span.on()) span.open("remote_interests", {{"self", region_.to_string()}});
  RemoteInterestSet interests;
  for (const std::shared_ptr<FaceState>& owner : owned_faces(tables)) {
    for (const auto& [id, interest] : face_hat(*owner).remote_interests) interests.insert(interest);
  }
  if (span.on()) span.ret(fmt::format("{} interests", interests.size()));
  return interests;
}

}  // namespace qurel::net::routing::hat::broker
