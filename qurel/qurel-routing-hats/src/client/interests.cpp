#include <qurel/log/log.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/client.hpp>
#include <qurel/net/routing/interests.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#include "common/declare.hpp"
#include "common/hat_span.hpp"

#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace qurel::net::routing::hat::client {

namespace {

constexpr const char* kClientInterestsTarget = "qurel::net::routing::hat::client::interests";

const log::Target& client_interests_target() {
  static const log::Target target{kClientInterestsTarget};
  return target;
}

// A client region is never South: the core sends it none of the operations that answer
// requesters below.
[[noreturn]] void south_bound_client_hat() {
  ::qurel::detail::assert_failed("internal error: entered unreachable code: south-bound client hat", "false",
                                 std::source_location::current());
}

bool client_current_part(message::InterestMode mode) {
  return mode == message::InterestMode::Current || mode == message::InterestMode::CurrentFuture;
}

bool client_future_part(message::InterestMode mode) {
  return mode == message::InterestMode::Future || mode == message::InterestMode::CurrentFuture;
}

void send_client_interest(DispatchContext& ctx, FaceState& face, message::Interest msg,
                          const std::shared_ptr<Resource>& res) {
  ctx.sink.forward_interest(face.primitives,
                            RoutingContext<message::Interest>(std::move(msg), res ? res->expr() : std::string()));
}

}  // namespace

RouteInterestResult Hat::route_interest(DispatchContext& ctx, const message::Interest& msg,
                                        const std::shared_ptr<Resource>& res, const Remote& src) {
  HatSpan span(client_interests_target(), log::Level::debug);
  if (span.on()) {
    span.open(
        "route_interest",
        {{"self", region_.to_string()}, {"res", res ? res->expr() : std::string("None")}, {"src", src.to_string()}});
  }
  auto interest = std::make_shared<CurrentInterest>(src.clone_box(), ctx.src_face->region, msg.id, msg.mode);
  bool pending = false;
  if (std::shared_ptr<FaceState> up = upstream_face(ctx.tables)) {
    const message::InterestId id = face_hat(*up).take_id();
    if (client_future_part(msg.mode)) {
      InterestState state{up->id, msg.options, res, false};
      if (msg.mode == message::InterestMode::Future) state.set_finalized();
      up->local_interests.insert_or_assign(id, std::move(state));
    }
    if (client_current_part(msg.mode)) {
      ctx.interests.insert_or_assign(up->id, id, make_pending_current_interest(*up, interest));
      CurrentInterestCleanup::spawn_interest_clean_up_task(ctx.interests, up, ctx.tables_ref, id,
                                                           ctx.tables.interests_timeout);
      pending = true;
    }
    send_client_interest(ctx, *up,
                         message::Interest{.id = id,
                                           .mode = msg.mode,
                                           .options = msg.options,
                                           .wire_expr = res ? std::optional(Resource::decl_key(res, up, ctx.sink)) : std::nullopt,
                                           .ext_qos = message::QoSType::declare(),
                                           .ext_tstamp = std::nullopt,
                                           .ext_nodeid = {}},
                         res);
  } else {
    QLOG(debug, kClientInterestsTarget, "Client region is empty");
  }
  const RouteInterestResult result = client_current_part(msg.mode) && !pending
                                         ? RouteInterestResult::ResolvedCurrentInterest
                                         : RouteInterestResult::Noop;
  span.ret(result);
  return result;
}

void Hat::route_interest_final(DispatchContext& ctx, const message::Interest&, const RemoteInterest& remote_interest) {
  HatSpan span(client_interests_target(), log::Level::debug);
  if (span.on()) {
    span.open("route_interest_final",
              {{"self", region_.to_string()}, {"remote_interest", remote_interest.debug_string()}});
  }
  std::shared_ptr<FaceState> up = upstream_face(ctx.tables);
  if (up) {
    // Every entry forwarded for an equal interest goes: the options compare on their five
    // bits (InterestOptions keeps no other), the resources by key.
    std::vector<message::InterestId> withdrawn;
    for (const auto& [id, state] : up->local_interests) {
      if (state.options == remote_interest.opts && ResourceKeyEqual{}(state.res, remote_interest.res)) {
        withdrawn.push_back(id);
      }
    }
    for (message::InterestId id : withdrawn) {
      auto entry = up->local_interests.extract(id);
      send_client_interest(ctx, *up,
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

std::optional<DeclareFinalRoute> Hat::route_declare_final(DispatchContext& ctx, message::InterestId interest_id) {
  HatSpan span(client_interests_target(), log::Level::debug);
  if (span.on())
    span.open("route_declare_final", {{"self", region_.to_string()}, {"interest_id", std::to_string(interest_id)}});
  FaceState& up = *ctx.src_face;
  const bool known = finalize_local_interest(up, interest_id);
  std::optional<DeclareFinalRoute> route =
      release_declare_final(ctx.interests, up, interest_id, known, kClientInterestsTarget, [] {
        // A client forwards each interest on one face: another share is a bug.
        QLOG(error, kBugTarget, "Pending current interest with strong count > 1");
      });
  if (span.on()) span.ret(declare_final_text(route));
  return route;
}

RouteCurrentDeclareResult Hat::route_current_token(DispatchContext& ctx, message::InterestId interest_id,
                                                   const std::shared_ptr<Resource>& res) {
  HatSpan span(client_interests_target(), log::Level::debug);
  if (span.on()) {
    span.open("route_current_token", {{"self", region_.to_string()},
                                      {"interest_id", std::to_string(interest_id)},
                                      {"_res", res ? res->expr() : std::string("None")}});
  }
  RouteCurrentDeclareResult result =
      current_token_route(ctx.interests, *ctx.src_face, interest_id, kClientInterestsTarget);
  span.ret(result);
  return result;
}

void Hat::send_current_subscribers(DispatchContext&, const message::Interest&, const std::shared_ptr<Resource>&,
                                   const ResourceMap<SubscriberInfo>&) {
  south_bound_client_hat();
}

void Hat::send_current_queryables(DispatchContext&, const message::Interest&, const std::shared_ptr<Resource>&,
                                  const ResourceMap<message::QueryableInfoType>&) {
  south_bound_client_hat();
}

void Hat::send_current_tokens(DispatchContext&, const message::Interest&, const std::shared_ptr<Resource>&,
                              const ResourceSet&) {
  south_bound_client_hat();
}

void Hat::propagate_current_token(DispatchContext&, const std::shared_ptr<Resource>&, const CurrentInterest&) {
  south_bound_client_hat();
}

void Hat::send_declare_final(DispatchContext&, message::InterestId, const Remote&) { south_bound_client_hat(); }

void Hat::register_interest(DispatchContext&, const message::Interest&, const std::shared_ptr<Resource>&) {
  south_bound_client_hat();
}

std::optional<RemoteInterest> Hat::unregister_interest(DispatchContext&, const message::Interest&) {
  south_bound_client_hat();
}

RemoteInterestSet Hat::remote_interests(const TablesData&) const {
  HatSpan span(client_interests_target(), log::Level::trace);
  if (span.on()) span.open("remote_interests", {{"self", region_.to_string()}});
  span.ret("{}");
  return {};
}

}  // namespace qurel::net::routing::hat::client
