#include "common/declare.hpp"

#include <qurel/net/routing/interests.hpp>

#include <string>
#include <utility>

namespace qurel::net::routing::hat {

void send_declaration(DispatchContext& ctx, const log::Target& target, const std::shared_ptr<FaceState>& dst,
                      message::DeclareBody body, std::optional<std::string> full_expr,
                      std::optional<message::InterestId> interest_id) {
  if (target.enabled(log::Level::debug)) target.write(log::Level::debug, fmt::format("dst={}", dst->to_string()));
  message::Declare declare{.interest_id = interest_id,
                           .ext_qos = message::QoSType::declare(),
                           .ext_tstamp = std::nullopt,
                           .ext_nodeid = {},
                           .body = std::move(body)};
  ctx.sink(dst->primitives, RoutingContext<message::Declare>(std::move(declare), std::move(full_expr)));
}

FaceContext& face_context(const std::shared_ptr<Resource>& res, const std::shared_ptr<FaceState>& face) {
  return *res->face_ctxs.get_or_insert_with(face->id, [&] { return std::make_shared<FaceContext>(face); });
}

}  // namespace qurel::net::routing::hat

namespace qurel::net::routing::hat {

namespace detail::declare {

// "Unknown interest" under the caller's own target (a QLOG would keep the target of the first
// call for every later one). An error path: looking the target up each time costs nothing that
// matters.
void unknown_interest(std::string_view target) {
  const log::Target logger(target);
  if (logger.enabled(log::Level::error)) logger.write(log::Level::error, "Unknown interest");
}

}  // namespace detail::declare

using detail::declare::unknown_interest;

RouteCurrentDeclareResult current_token_route(const InterestBook& pending, const FaceState& face,
                                              message::InterestId interest_id, std::string_view target) {
  if (const PendingCurrentInterest* entry = pending.find(face.id, interest_id)) {
    return RouteCurrentDeclareResult::Breadcrumb{*entry->interest};
  }
  if (face.local_interests.contains(interest_id)) return RouteCurrentDeclareResult::NoBreadcrumb{};
  unknown_interest(target);
  return RouteCurrentDeclareResult::Noop{};
}

bool finalize_local_interest(FaceState& face, message::InterestId interest_id) {
  auto local = face.local_interests.find(interest_id);
  if (local == face.local_interests.end()) return false;
  local->second.set_finalized();
  return true;
}

std::optional<DeclareFinalRoute> release_declare_final(InterestBook& pending, const FaceState& face,
                                                       message::InterestId interest_id, bool known,
                                                       std::string_view target,
                                                       const std::function<void()>& still_shared) {
  std::optional<PendingCurrentInterest> entry = pending.take(face.id, interest_id);
  if (!entry) {
    if (!known) unknown_interest(target);
    return std::nullopt;
  }
  if (!release_pending_interest(*entry)) {
    still_shared();
    return std::nullopt;
  }
  const CurrentInterest& interest = *entry->interest;
  return DeclareFinalRoute{interest.src_region, interest.src.clone_box(), interest.src_interest_id};
}

std::string declare_final_text(const std::optional<DeclareFinalRoute>& route) {
  if (!route) return "None";
  return fmt::format("Breadcrumb {{ src_region: {}, src_interest_id: {} }}", route->src_region.to_string(),
                     route->src_interest_id);
}

}  // namespace qurel::net::routing::hat
