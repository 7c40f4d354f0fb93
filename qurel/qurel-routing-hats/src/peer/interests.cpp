// The peer strategy's interests. Toward its region it forwards the other regions' interests
// (a Current one only to the North peers whose initial interest is still open and to one face
// with bound South, the other modes to every face with bound South) and leads the answers back;
// for the faces of its region that ask, it records their interests and answers them with the
// current declarations the core gathers.
#include <qurel/log/log.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/protocol/start_conditions.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/peer.hpp>
#include <qurel/net/routing/interests.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/runtime_handle.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/declare.hpp"
#include "common/hat_span.hpp"
#include "peer/peer_ops.hpp"

namespace qurel::net::routing::hat::peer {

namespace {

constexpr const char* kInterestsTarget = "qurel::net::routing::hat::peer::interests";

const log::Target& interests_target() {
  static const log::Target target{kInterestsTarget};
  return target;
}

bool has_current_part(message::InterestMode mode) {
  return mode == message::InterestMode::Current || mode == message::InterestMode::CurrentFuture;
}

bool has_future_part(message::InterestMode mode) {
  return mode == message::InterestMode::Future || mode == message::InterestMode::CurrentFuture;
}

// The face a requester names: the peer strategy answers faces only.
const std::shared_ptr<FaceState>& requester_face(const Remote& src) {
  const std::shared_ptr<FaceState>* face = src.as_face();
  QUREL_ASSERT(face != nullptr && *face != nullptr, "a peer's requester is always a face");
  return *face;
}

}  // namespace

RouteInterestResult Hat::route_interest(DispatchContext& ctx, const message::Interest& msg,
                                        const std::shared_ptr<Resource>& res, const Remote& src) {
  HatSpan span(interests_target(), log::Level::debug);
  if (span.on()) {
    span.open("route_interest",
              {{"self", region().to_string()}, {"res", ops::res_text(res)}, {"src", src.to_string()}});
  }
  if (ctx.src_face->region.is_north()) {
    span.ret(RouteInterestResult::ResolvedCurrentInterest);
    return RouteInterestResult::ResolvedCurrentInterest;
  }
  std::vector<std::shared_ptr<FaceState>> destinations;
  if (msg.mode == message::InterestMode::Current) {
    std::vector<std::shared_ptr<FaceState>> upstream = upstream_selection(ctx.tables);
    destinations = forward_selection(ctx.tables, ctx.src_face->id, upstream.empty() ? nullptr : upstream.front());
  } else {
    destinations = upstream_selection(ctx.tables);
  }
  auto interest = std::make_shared<CurrentInterest>(src.clone_box(), ctx.src_face->region, msg.id, msg.mode);
  bool pending = false;
  for (const std::shared_ptr<FaceState>& dst : destinations) {
    const message::InterestId id = face_hat(*dst).take_id();
    if (has_future_part(msg.mode)) {
      InterestState state{dst->id, msg.options, res, false};
      if (msg.mode == message::InterestMode::Future) state.set_finalized();
      dst->local_interests.insert_or_assign(id, std::move(state));
    }
    if (has_current_part(msg.mode)) {
      ctx.interests.insert_or_assign(dst->id, id, make_pending_current_interest(*dst, interest));
      CurrentInterestCleanup::spawn_interest_clean_up_task(ctx.interests, dst, ctx.tables_ref, id,
                                                           ctx.tables.interests_timeout);
      pending = true;
    }
    ops::send_interest(ctx, *dst,
                       message::Interest{.id = id,
                                         .mode = msg.mode,
                                         .options = msg.options,
                                         .wire_expr = res ? std::optional(Resource::decl_key(res, dst, ctx.sink)) : std::nullopt,
                                         .ext_qos = message::QoSType::declare(),
                                         .ext_tstamp = std::nullopt,
                                         .ext_nodeid = {}},
                       res);
  }
  const RouteInterestResult result = has_current_part(msg.mode) && !pending
                                         ? RouteInterestResult::ResolvedCurrentInterest
                                         : RouteInterestResult::Noop;
  span.ret(result);
  return result;
}

void Hat::route_interest_final(DispatchContext& ctx, const message::Interest&, const RemoteInterest& remote_interest) {
  HatSpan span(interests_target(), log::Level::debug);
  if (span.on()) {
    span.open("route_interest_final",
              {{"self", region().to_string()}, {"remote_interest", remote_interest.debug_string()}});
  }
  for (const std::shared_ptr<FaceState>& face : upstream_selection(ctx.tables)) {
    // InterestOptions keeps only the bits K, S, Q, T and A: equality compares exactly those.
    std::vector<message::InterestId> withdrawn;
    for (const auto& [id, state] : face->local_interests) {
      if (state.options == remote_interest.opts && ResourceKeyEqual{}(state.res, remote_interest.res)) {
        withdrawn.push_back(id);
      }
    }
    for (message::InterestId id : withdrawn) {
      auto entry = face->local_interests.extract(id);
      ops::send_interest(ctx, *face,
                         message::Interest{.id = id,
                                           .mode = message::InterestMode::Final,
                                           .options = remote_interest.opts,
                                           .wire_expr = std::nullopt,
                                           .ext_qos = message::QoSType::declare(),
                                           .ext_tstamp = std::nullopt,
                                           .ext_nodeid = {}},
                         entry.mapped().res);
    }
  }
  span.ret("()");
}

void Hat::terminate_peer_connector(DispatchContext& ctx) const {
  // The start conditions take only their own lock: marking the connector under the tables lock
  // cannot wait for the tables.
  std::shared_ptr<RuntimeHandle> runtime = ctx.tables.runtime.lock();
  if (!runtime) return;
  QLOG(debug, kInterestsTarget, "Terminating peer connector");
  if (std::shared_ptr<net_protocol::StartConditions> start = runtime->start_conditions()) {
    start->terminate_peer_connector_qid(ctx.src_face->qid);
  }
}

std::optional<DeclareFinalRoute> Hat::route_declare_final(DispatchContext& ctx, message::InterestId interest_id) {
  HatSpan span(interests_target(), log::Level::debug);
  if (span.on()) {
    span.open("route_declare_final", {{"self", region().to_string()}, {"interest_id", std::to_string(interest_id)}});
  }
  FaceState& face = *ctx.src_face;
  const bool known = finalize_local_interest(face, interest_id);
  if (interest_id == 0) {
    if (known) {
      terminate_peer_connector(ctx);
    } else {
      QLOG(error, kBugTarget, "Unknown initial interest");
    }
    span.ret("None");
    return std::nullopt;
  }
  std::optional<DeclareFinalRoute> route =
      release_declare_final(ctx.interests, face, interest_id, known, kInterestsTarget,
                            [] { QLOG(debug, kInterestsTarget, "Pending current interest not yet resolved"); });
  if (span.on()) span.ret(declare_final_text(route));
  return route;
}

RouteCurrentDeclareResult Hat::route_current_token(DispatchContext& ctx, message::InterestId interest_id,
                                                   const std::shared_ptr<Resource>& res) {
  HatSpan span(interests_target(), log::Level::debug);
  if (span.on()) {
    span.open("route_current_token", {{"self", region().to_string()},
                                      {"interest_id", std::to_string(interest_id)},
                                      {"_res", ops::res_text(res)}});
  }
  RouteCurrentDeclareResult result = current_token_route(ctx.interests, *ctx.src_face, interest_id, kInterestsTarget);
  span.ret(result);
  return result;
}

void Hat::send_current_subscribers(DispatchContext& ctx, const message::Interest& msg,
                                   const std::shared_ptr<Resource>& res, const ResourceMap<SubscriberInfo>& others) {
  HatSpan span(interests_target(), log::Level::debug);
  if (span.on()) {
    span.open("send_current_subscribers", {{"self", region().to_string()},
                                           {"res", ops::res_text(res)},
                                           {"other_matches", std::to_string(others.size())}});
  }
  const std::shared_ptr<FaceState>& dst = ctx.src_face;
  HatFace& face = face_hat(*dst);
  auto next_id = [&] { return face.take_id(); };
  if (msg.options.aggregate_set()) {
    if (res) {
      if (has_future_part(msg.mode)) {
        for (const auto& [match, info] : others) face.local_subs.insert_simple_resource(match, next_id, {});
        auto aggregate = face.local_subs.insert_aggregated_resource(res, next_id, {msg.id});
        // A new aggregate is declared only when something stands behind it.
        if (msg.mode == message::InterestMode::CurrentFuture && aggregate.created && aggregate.info) {
          ops::send(ctx, interests_target(), dst, message::DeclareSubscriber{aggregate.id, Resource::decl_key(res, dst, ctx.sink)},
                    res->expr(), msg.id);
        }
      } else if (msg.mode == message::InterestMode::Current && !others.empty()) {
        ops::send(ctx, interests_target(), dst, message::DeclareSubscriber{0, Resource::decl_key(res, dst, ctx.sink)},
                  res->expr(), msg.id);
      }
    }
  } else if (has_current_part(msg.mode)) {
    for (const auto& [match, info] : others) {
      const std::uint32_t id = msg.mode == message::InterestMode::Current
                                   ? 0
                                   : face.local_subs.insert_simple_resource(match, next_id, {msg.id}).first;
      ops::send(ctx, interests_target(), dst, message::DeclareSubscriber{id, Resource::decl_key(match, dst, ctx.sink)},
                match->expr(), msg.id);
    }
  }
  span.ret("()");
}

void Hat::send_current_queryables(DispatchContext& ctx, const message::Interest& msg,
                                  const std::shared_ptr<Resource>& res,
                                  const ResourceMap<message::QueryableInfoType>& others) {
  HatSpan span(interests_target(), log::Level::debug);
  if (span.on()) {
    span.open("send_current_queryables", {{"self", region().to_string()},
                                          {"res", ops::res_text(res)},
                                          {"other_matches", std::to_string(others.size())}});
  }
  const std::shared_ptr<FaceState>& dst = ctx.src_face;
  HatFace& face = face_hat(*dst);
  auto next_id = [&] { return face.take_id(); };
  if (msg.options.aggregate_set()) {
    if (res) {
      if (has_future_part(msg.mode)) {
        for (const auto& [match, info] : others) face.local_qabls.insert_simple_resource(match, info, next_id, {});
        auto aggregate = face.local_qabls.insert_aggregated_resource(res, next_id, {msg.id});
        if (msg.mode == message::InterestMode::CurrentFuture && aggregate.created && aggregate.info) {
          ops::send(ctx, interests_target(), dst,
                    message::DeclareQueryable{aggregate.id, Resource::decl_key(res, dst, ctx.sink), *aggregate.info}, res->expr(),
                    msg.id);
        }
      } else if (msg.mode == message::InterestMode::Current) {
        // Folded as an aggregate's members are: complete only through a complete queryable
        // whose key includes the interest's.
        std::optional<message::QueryableInfoType> info;
        for (const auto& [match, match_info] : others) {
          info = LocalResourceInfoTrait<message::QueryableInfoType>::aggregate(info, match_info,
                                                                               local_resource_includes(match, res));
        }
        if (info) {
          ops::send(ctx, interests_target(), dst, message::DeclareQueryable{0, Resource::decl_key(res, dst, ctx.sink), *info},
                    res->expr(), msg.id);
        }
      }
    }
  } else if (has_current_part(msg.mode)) {
    for (const auto& [match, info] : others) {
      const std::uint32_t id = msg.mode == message::InterestMode::Current
                                   ? 0
                                   : face.local_qabls.insert_simple_resource(match, info, next_id, {msg.id}).first;
      ops::send(ctx, interests_target(), dst, message::DeclareQueryable{id, Resource::decl_key(match, dst, ctx.sink), info},
                match->expr(), msg.id);
    }
  }
  span.ret("()");
}

void Hat::send_current_tokens(DispatchContext& ctx, const message::Interest& msg, const std::shared_ptr<Resource>& res,
                              const ResourceSet& others) {
  HatSpan span(interests_target(), log::Level::debug);
  if (span.on()) {
    span.open("send_current_tokens", {{"self", region().to_string()},
                                      {"res", ops::res_text(res)},
                                      {"other_matches", std::to_string(others.size())}});
  }
  const std::shared_ptr<FaceState>& dst = ctx.src_face;
  HatFace& face = face_hat(*dst);
  for (const std::shared_ptr<Resource>& match : others) {
    std::uint32_t id = 0;
    if (has_future_part(msg.mode)) {
      auto [entry, inserted] = face.local_tokens.try_emplace(match, 0);
      if (inserted) entry->second = face.take_id();
      id = entry->second;
    }
    ops::send(ctx, interests_target(), dst, message::DeclareToken{id, Resource::decl_key(match, dst, ctx.sink)}, match->expr(),
              msg.id);
  }
  span.ret("()");
}

void Hat::propagate_current_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res,
                                  const CurrentInterest& interest) {
  HatSpan span(interests_target(), log::Level::debug);
  if (span.on()) {
    span.open("propagate_current_token",
              {{"self", region().to_string()}, {"res", res->expr()}, {"interest", interest.debug_string()}});
  }
  const std::shared_ptr<FaceState>& dst = requester_face(interest.src);
  HatFace& face = face_hat(*dst);
  if (face.local_tokens.contains(res)) {
    QLOG(debug, kInterestsTarget, "Already propagated");
    span.ret("()");
    return;
  }
  std::uint32_t id = 0;
  if (has_future_part(interest.mode)) {
    id = face.take_id();
    face.local_tokens.emplace(res, id);
  }
  ops::send(ctx, interests_target(), dst, message::DeclareToken{id, Resource::decl_key(res, dst, ctx.sink)}, res->expr(),
            interest.src_interest_id);
  span.ret("()");
}

void Hat::send_declare_final(DispatchContext& ctx, message::InterestId interest_id, const Remote& src) {
  HatSpan span(interests_target(), log::Level::debug);
  if (span.on()) span.open("send_declare_final", {{"self", region().to_string()}, {"id", std::to_string(interest_id)}});
  ops::send(ctx, interests_target(), requester_face(src), message::DeclareFinal{}, std::nullopt, interest_id);
  span.ret("()");
}

void Hat::register_interest(DispatchContext& ctx, const message::Interest& msg, const std::shared_ptr<Resource>& res) {
  HatSpan span(interests_target(), log::Level::debug);
  if (span.on()) span.open("register_interest", {{"self", region().to_string()}, {"res", ops::res_text(res)}});
  auto [entry, inserted] =
      face_hat(*ctx.src_face).remote_interests.try_emplace(msg.id, RemoteInterest{res, msg.options, msg.mode});
  if (!inserted) QLOG(error, kInterestsTarget, "Interest ids cannot be re-used");
  span.ret("()");
}

std::optional<RemoteInterest> Hat::unregister_interest(DispatchContext& ctx, const message::Interest& msg) {
  HatSpan span(interests_target(), log::Level::debug);
  if (span.on()) span.open("unregister_interest", {{"self", region().to_string()}, {"id", std::to_string(msg.id)}});
  HatFace& face = face_hat(*ctx.src_face);
  auto found = face.remote_interests.find(msg.id);
  if (found == face.remote_interests.end()) {
    QLOG(error, kInterestsTarget, "Unknown remote interest id={}", msg.id);
    span.ret("None");
    return std::nullopt;
  }
  RemoteInterest removed = std::move(found->second);
  face.remote_interests.erase(found);
  const bool aggregate = removed.opts.aggregate_set() && removed.res;
  if (removed.opts.subscribers_set()) {
    if (aggregate) {
      (void)face.local_subs.remove_aggregated_resource_interest(removed.res, msg.id);
    } else {
      face.local_subs.remove_simple_resources_interest(msg.id);
    }
  }
  if (removed.opts.queryables_set()) {
    if (aggregate) {
      (void)face.local_qabls.remove_aggregated_resource_interest(removed.res, msg.id);
    } else {
      face.local_qabls.remove_simple_resources_interest(msg.id);
    }
  }
  // Withdrawn from the other regions only when no face of the region still holds an equal one.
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
  if (span.on()) span.open("remote_interests", {{"self", region().to_string()}});
  RemoteInterestSet interests;
  // The North region's interests are answered here and never forwarded elsewhere.
  if (!served_region().is_north()) {
    for (const std::shared_ptr<FaceState>& owner : owned_faces(tables)) {
      for (const auto& [id, interest] : face_hat(*owner).remote_interests) interests.insert(interest);
    }
  }
  if (span.on()) span.ret(fmt::format("{} interests", interests.size()));
  return interests;
}

}  // namespace qurel::net::routing::hat::peer
