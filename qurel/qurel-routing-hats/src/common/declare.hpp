// What the strategies that answer through the declaration sink share: the Declare they hand it
// toward one face, a face's context on a resource, and the text of a routed expression.
// Thread safety: send_declaration and face_context run under the tables write lock.
#pragma once

#include <qurel/log/log.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/routing_expr.hpp>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qurel::net::routing::hat {

// Hands `body` toward `dst` to the context's sink, after the debug event "dst=<face>" under
// `target`: a Declare with `interest_id`, the declaration QoS, no timestamp and node id 0, in a
// routing context carrying `full_expr`.
void send_declaration(DispatchContext& ctx, const log::Target& target, const std::shared_ptr<FaceState>& dst,
                      message::DeclareBody body, std::optional<std::string> full_expr,
                      std::optional<message::InterestId> interest_id = std::nullopt);

// `face`'s context on `res`, made when missing.
FaceContext& face_context(const std::shared_ptr<Resource>& res, const std::shared_ptr<FaceState>& face);

// "a/b" for the expression's prefix and suffix, for the spans.
inline std::string routed_text(const RoutingExpr& expr) {
  return fmt::format("{}{}", expr.prefix() ? expr.prefix()->expr() : std::string(), expr.suffix());
}

}  // namespace qurel::net::routing::hat

namespace qurel::net::routing::hat {

// How a token declared by `face` in answer to interest `interest_id` is routed: a breadcrumb
// (a copy) when a current interest forwarded under that id still waits in `pending`, no
// breadcrumb when the
// id is only a future interest sent on the face, else "Unknown interest" (error, `target`) and
// nothing.
RouteCurrentDeclareResult current_token_route(const InterestBook& pending, const FaceState& face,
                                              message::InterestId interest_id, std::string_view target);

// Marks the interest `interest_id` this node sent on `face` finalized (a DeclareFinal came back
// for it); false when the face holds no such interest.
bool finalize_local_interest(FaceState& face, message::InterestId interest_id);

// The rest of a DeclareFinal received on `face` for `interest_id`, `known` being what
// finalize_local_interest answered: the pending current interest leaves `pending`, and when that
// was its last share its breadcrumb is returned; while other shares hold it, `still_shared()`
// says so and there is none. Neither pending nor known: "Unknown interest" (error, `target`).
std::optional<DeclareFinalRoute> release_declare_final(InterestBook& pending, const FaceState& face,
                                                       message::InterestId interest_id, bool known,
                                                       std::string_view target,
                                                       const std::function<void()>& still_shared);

// The return event of route_declare_final: "Breadcrumb { src_region: .., src_interest_id: .. }"
// or "None".
std::string declare_final_text(const std::optional<DeclareFinalRoute>& route);

}  // namespace qurel::net::routing::hat
