#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/tables.hpp>

#include "dispatcher/resource_ids.hpp"

#include <type_traits>
#include <variant>

namespace qurel::net::routing {

void Face::send_declare(message::Declare& msg) {
  DeclarationSink sink;
  {
    auto ctrl = tables->ctrl_lock.lock(kCtrlLockPoisoned);
    const NodeId node_id = msg.ext_nodeid.node_id;
    std::visit(
        [&](auto& body) {
          using Body = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<Body, message::DeclareKeyExpr>) {
            register_expr(*tables, state, body.id, body.wire_expr);
          } else if constexpr (std::is_same_v<Body, message::UndeclareKeyExpr>) {
            unregister_expr(*tables, state, body.id);
          } else if constexpr (std::is_same_v<Body, message::DeclareSubscriber>) {
            declare_subscriber(sink, body.id, body.wire_expr, node_id);
          } else if constexpr (std::is_same_v<Body, message::UndeclareSubscriber>) {
            undeclare_subscriber(sink, body.id, body.ext_wire_expr, node_id);
          } else if constexpr (std::is_same_v<Body, message::DeclareQueryable>) {
            declare_queryable(sink, body.id, body.wire_expr, node_id, body.ext_info);
          } else if constexpr (std::is_same_v<Body, message::UndeclareQueryable>) {
            undeclare_queryable(sink, body.id, body.ext_wire_expr, node_id);
          } else if constexpr (std::is_same_v<Body, message::DeclareToken>) {
            declare_token(sink, body.id, msg.interest_id, body.wire_expr, node_id);
          } else if constexpr (std::is_same_v<Body, message::UndeclareToken>) {
            undeclare_token(sink, body.id, body.ext_wire_expr, node_id);
          } else {
            static_assert(std::is_same_v<Body, message::DeclareFinal>);
            declare_final(sink, msg.interest_id);
          }
        },
        msg.body);
  }
  sink.deliver();
}

}  // namespace qurel::net::routing
