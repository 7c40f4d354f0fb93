// RoutingContext<Msg>: a message with the full key expression it concerns, when its producer
// attached one (none for a DeclareFinal, for instance). Declarations and interests leave a
// face in this form, so that the destination's egress interceptors can read the key without
// the routing tables. RoutingContext<Declare> is what a DeclarationSink collects; the
// destination's EPrimitives is given it by reference and may change the message.
// Thread safety: a value type.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace qurel::net::routing {

template <class Msg>
struct RoutingContext {
  RoutingContext(Msg msg, std::optional<std::string> full_expr = std::nullopt)
      : msg(std::move(msg)), full_expr(std::move(full_expr)) {}

  Msg msg;
  std::optional<std::string> full_expr;
};

}  // namespace qurel::net::routing
