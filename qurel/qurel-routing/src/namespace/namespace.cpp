#include <qurel/net/routing/namespace.hpp>

#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/routing/face.hpp>

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qurel::net::routing {

namespace detail::name_space {

constexpr const char* kTarget = "qurel::net::routing::namespace";
constexpr std::string_view kPoisoned = "a namespace table's lock is never poisoned";

}  // namespace detail::name_space

namespace dns = detail::name_space;

// ---- Namespace: what the session sends

Namespace::Namespace(OwnedNonWildKeyExpr ns, std::shared_ptr<Face> face)
    : namespace_(std::move(ns)), face_(std::move(face)) {}

void Namespace::add_namespace(message::WireExpr& expr) const {
  // A scope's own declaration carried the namespace; prefixing again would break the key.
  if (expr.scope() != message::kRootExprId) return;
  std::string full(namespace_.as_str());
  if (!expr.suffix().empty()) {
    full += '/';
    full += expr.suffix();
  }
  expr.set_suffix(std::move(full));
}

void Namespace::send_interest(message::Interest& msg) {
  if (msg.wire_expr) add_namespace(*msg.wire_expr);
  face_->send_interest(msg);
}

void Namespace::send_declare(message::Declare& msg) {
  std::visit(
      [&](auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, message::DeclareKeyExpr> ||
                      std::is_same_v<Body, message::DeclareSubscriber> ||
                      std::is_same_v<Body, message::DeclareQueryable> || std::is_same_v<Body, message::DeclareToken>) {
          add_namespace(body.wire_expr);
        } else if constexpr (std::is_same_v<Body, message::UndeclareQueryable>) {
          // Only this undeclaration's key is prefixed: sessions send the others empty.
          add_namespace(body.ext_wire_expr);
        }
      },
      msg.body);
  face_->send_declare(msg);
}

void Namespace::send_push_consume(message::Push& msg, protocol::Reliability reliability, bool consume) {
  add_namespace(msg.wire_expr);
  face_->send_push_consume(msg, reliability, consume);
}

void Namespace::send_push(message::Push& msg, protocol::Reliability reliability) {
  add_namespace(msg.wire_expr);
  face_->send_push_consume(msg, reliability, true);
}

void Namespace::send_request(message::Request& msg) {
  add_namespace(msg.wire_expr);
  face_->send_request(msg);
}

void Namespace::send_response(message::Response& msg) {
  add_namespace(msg.wire_expr);
  face_->send_response(msg);
}

void Namespace::send_response_final(message::ResponseFinal& msg) { face_->send_response_final(msg); }

void Namespace::send_close() { face_->send_close(); }

// ---- ENamespace: what routing delivers to the session

ENamespace::ENamespace(OwnedNonWildKeyExpr ns, std::shared_ptr<primitives::EPrimitives> primitives)
    : namespace_(std::move(ns)), primitives_(std::move(primitives)) {}

bool ENamespace::strip_namespace(message::WireExpr& expr, std::optional<message::ExprId> declared_id) {
  if (expr.scope() != message::kRootExprId) {
    // An id the session declared itself: its key is the session's already.
    if (expr.mapping() == message::Mapping::Receiver) return true;
    std::optional<std::string> rejected;
    {
      auto ids = rejected_expr_ids_.read(dns::kPoisoned);
      if (auto found = ids->find(expr.scope()); found != ids->end()) rejected = found->second;
    }
    // Its declaration reached the session relative to the namespace.
    if (!rejected) return true;
    if (expr.suffix().empty()) return false;
    // The id was withheld, but its key with this suffix may lie inside.
    *rejected += expr.suffix();
    expr = message::WireExpr(message::kRootExprId, std::move(*rejected), expr.mapping());
    declared_id.reset();
  }
  if (auto key = keyexpr::try_from(expr.suffix())) {
    if (std::optional<keyexpr> rest = key->strip_nonwild_prefix(namespace_)) {
      expr.set_suffix(std::string(rest->as_str()));
      return true;
    }
  }
  if (declared_id) {
    if (expr.mapping() == message::Mapping::Sender) {
      rejected_expr_ids_.write(dns::kPoisoned)->insert_or_assign(*declared_id, std::string(expr.suffix()));
    }
    return false;
  }
  QLOG(trace, dns::kTarget, "Rejecting message containing wire expression `{}`, since it does not match namespace `{}`",
       expr, namespace_);
  return false;
}

template <class Id>
bool ENamespace::declare_entity(RoutingContext<message::Declare>& ctx, message::WireExpr& expr, Id id,
                                IdSet<Id>& rejected) {
  if (strip_namespace(expr)) return primitives_->send_declare(ctx);
  rejected.write(dns::kPoisoned)->insert(id);
  return false;
}

template <class Id>
bool ENamespace::undeclare_entity(RoutingContext<message::Declare>& ctx, Id id, IdSet<Id>& rejected) {
  if (rejected.write(dns::kPoisoned)->erase(id) != 0) return false;
  return primitives_->send_declare(ctx);
}

bool ENamespace::send_interest(RoutingContext<message::Interest>& ctx) {
  message::Interest& msg = ctx.msg;
  if (msg.mode == message::InterestMode::Final) {
    if (rejected_interests_.write(dns::kPoisoned)->erase(msg.id) != 0) return false;
    return primitives_->send_interest(ctx);
  }
  if (msg.wire_expr && !strip_namespace(*msg.wire_expr)) {
    rejected_interests_.write(dns::kPoisoned)->insert(msg.id);
    return false;
  }
  return primitives_->send_interest(ctx);
}

bool ENamespace::send_declare(RoutingContext<message::Declare>& ctx) {
  return std::visit(
      [&](auto& body) -> bool {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, message::DeclareKeyExpr>) {
          return strip_namespace(body.wire_expr, body.id) && primitives_->send_declare(ctx);
        } else if constexpr (std::is_same_v<Body, message::UndeclareKeyExpr>) {
          if (rejected_expr_ids_.write(dns::kPoisoned)->erase(body.id) != 0) return false;
          return primitives_->send_declare(ctx);
        } else if constexpr (std::is_same_v<Body, message::DeclareSubscriber>) {
          return declare_entity(ctx, body.wire_expr, body.id, rejected_subscribers_);
        } else if constexpr (std::is_same_v<Body, message::UndeclareSubscriber>) {
          return undeclare_entity(ctx, body.id, rejected_subscribers_);
        } else if constexpr (std::is_same_v<Body, message::DeclareQueryable>) {
          return declare_entity(ctx, body.wire_expr, body.id, rejected_queryables_);
        } else if constexpr (std::is_same_v<Body, message::UndeclareQueryable>) {
          return undeclare_entity(ctx, body.id, rejected_queryables_);
        } else if constexpr (std::is_same_v<Body, message::DeclareToken>) {
          return declare_entity(ctx, body.wire_expr, body.id, rejected_tokens_);
        } else if constexpr (std::is_same_v<Body, message::UndeclareToken>) {
          return undeclare_entity(ctx, body.id, rejected_tokens_);
        } else {
          return primitives_->send_declare(ctx);
        }
      },
      ctx.msg.body);
}

bool ENamespace::send_push(message::Push& msg, protocol::Reliability reliability) {
  return strip_namespace(msg.wire_expr) && primitives_->send_push(msg, reliability);
}

bool ENamespace::send_request(message::Request& msg) {
  return strip_namespace(msg.wire_expr) && primitives_->send_request(msg);
}

bool ENamespace::send_response(message::Response& msg) {
  return strip_namespace(msg.wire_expr) && primitives_->send_response(msg);
}

bool ENamespace::send_response_final(message::ResponseFinal& msg) { return primitives_->send_response_final(msg); }

}  // namespace qurel::net::routing
