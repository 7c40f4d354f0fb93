#include "common/declare.hpp"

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

RouteCurrentDeclareResult current_token_route(const FaceState& face, message::InterestId interest_id,
                                              std::string_view target) {
  if (auto pending = face.pending_current_interests.find(interest_id); pending != face.pending_current_interests.end()) {
    return RouteCurrentDeclareResult::Breadcrumb{*pending->second.interest};
  }
  if (face.local_interests.contains(interest_id)) return RouteCurrentDeclareResult::NoBreadcrumb{};
  QLOG(error, target, "Unknown interest");
  return RouteCurrentDeclareResult::Noop{};
}

}  // namespace qurel::net::routing::hat
