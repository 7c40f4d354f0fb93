#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/tables.hpp>

#include "dispatcher/resource_ids.hpp"

#include <variant>

namespace qurel::net::routing {

void Face::send_declare(message::Declare& msg) {
  DeclarationSink sink;
  {
    auto ctrl = tables->ctrl_lock.lock(kCtrlLockPoisoned);
    const NodeId node_id = msg.ext_nodeid.node_id;
    // An if-chain rather than a visiting lambda: the lock analysis follows the mutex held here
    // into each handler call.
    message::DeclareBody& body = msg.body;
    if (auto* decl = std::get_if<message::DeclareKeyExpr>(&body)) {
      register_expr(*tables, state, decl->id, decl->wire_expr);
    } else if (auto* undecl = std::get_if<message::UndeclareKeyExpr>(&body)) {
      unregister_expr(*tables, state, undecl->id);
    } else if (auto* sub = std::get_if<message::DeclareSubscriber>(&body)) {
      declare_subscriber(*ctrl, sink, sub->id, sub->wire_expr, node_id);
    } else if (auto* unsub = std::get_if<message::UndeclareSubscriber>(&body)) {
      undeclare_subscriber(*ctrl, sink, unsub->id, unsub->ext_wire_expr, node_id);
    } else if (auto* qabl = std::get_if<message::DeclareQueryable>(&body)) {
      declare_queryable(*ctrl, sink, qabl->id, qabl->wire_expr, node_id, qabl->ext_info);
    } else if (auto* unqabl = std::get_if<message::UndeclareQueryable>(&body)) {
      undeclare_queryable(*ctrl, sink, unqabl->id, unqabl->ext_wire_expr, node_id);
    } else if (auto* token = std::get_if<message::DeclareToken>(&body)) {
      declare_token(*ctrl, sink, token->id, msg.interest_id, token->wire_expr, node_id);
    } else if (auto* untoken = std::get_if<message::UndeclareToken>(&body)) {
      undeclare_token(*ctrl, sink, untoken->id, untoken->ext_wire_expr, node_id);
    } else {
      static_assert(std::variant_size_v<message::DeclareBody> == 9, "every declaration kind is handled above");
      declare_final(*ctrl, sink, msg.interest_id);
    }
  }
  sink.deliver();
}

}  // namespace qurel::net::routing
