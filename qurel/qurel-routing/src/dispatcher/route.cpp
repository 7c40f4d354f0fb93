#include <qurel/net/routing/route.hpp>

#include <qurel/log/log.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/routing_expr.hpp>

#include <fmt/format.h>

namespace qurel::net::routing {

std::string Direction::debug_string() const {
  return fmt::format("Direction {{ dst_face: {}, wire_expr: {}, node_id: {} }}",
                     dst_face ? dst_face->debug_string() : std::string("None"), wire_expr, node_id);
}

message::WireExpr best_key(RoutingExpr& expr, FaceId face) {
  if (const std::shared_ptr<Resource>& res = expr.resource()) {
    return Resource::get_best_key(res, std::string_view(), face).to_owned();
  }
  return Resource::get_best_key(expr.prefix(), expr.suffix(), face).to_owned();
}

std::optional<QueryTargetQabl> QueryTargetQabl::create(const FaceContext& ctx, RoutingExpr& expr, bool complete,
                                                       Region region) {
  if (!ctx.queryable) return std::nullopt;
  const auto distance = static_cast<std::uint16_t>(ctx.face->is_local ? 0 : 1);
  return QueryTargetQabl{
      .dir = Direction{ctx.face, best_key(expr, ctx.face->id), 0},
      .region = region,
      .info = message::QueryableInfoType{complete && ctx.queryable->complete, distance},
  };
}

const std::shared_ptr<Resource>& RoutingExpr::resource() {
  // The prefix itself, without a reference count of its own (the common case of a declared id).
  if (suffix_.empty()) return prefix_;
  if (!resource_looked_up_) {
    resource_ = Resource::get_resource_ref(prefix_, suffix_);
    resource_looked_up_ = true;
  }
  return resource_;
}

std::optional<keyexpr> RoutingExpr::key_expr() {
  if (key_expr_computed_) return key_expr_;
  key_expr_computed_ = true;
  std::string_view text;
  if (const std::shared_ptr<Resource>& res = resource()) {
    text = res->expr();
  } else {
    owned_expr_ = prefix_->expr();
    owned_expr_.append(suffix_);
    text = owned_expr_;
  }
  auto checked = keyexpr::try_from(text);
  if (!checked) {
    QLOG(warn, "qurel::net::routing::dispatcher::pubsub", "Invalid KE reached the system: {}", checked.error().message());
    return std::nullopt;
  }
  key_expr_ = *checked;
  return key_expr_;
}

}  // namespace qurel::net::routing
