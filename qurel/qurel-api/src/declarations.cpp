// What routing declares toward the session: expression ids, subscribers, queryables, liveliness
// tokens and the final marker of an interest; and the interests it forwards (only traced).
#include <qurel/api/query.hpp>
#include <qurel/log/log.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <variant>

#include "liveliness_state.hpp"
#include "matching_state.hpp"
#include "session_inner.hpp"
#include "subscriber_state.hpp"

namespace qurel {

namespace {

using InterestIdOpt = std::optional<message::InterestId>;

// A key resolved against the session's expression-id tables, owned; the error of `what` logged
// and nothing when it does not resolve.
std::optional<KeyExpr> resolve_declared(const SessionState& state, const message::WireExpr& wire,
                                        std::string_view what) {
  QResult<KeyExpr> key = remote_key_to_expr(state.remote_resources, state.local_resources, wire);
  if (!key) {
    QLOG(error, kSessionLog, "Received {} for unknown wire_expr: {}", what, key.error());
    return std::nullopt;
  }
  return key->into_owned();
}

void on_declare(const WeakSession& session, const InterestIdOpt&, message::DeclareKeyExpr& body) {
  QLOG(trace, kSessionLog, "recv DeclareKeyExpr {} {}", body.id, body.wire_expr);
  std::optional<session::Resource> replaced;
  auto guard = SessionAccess::inner(session)->write();
  if (!guard->primitives_) return;
  QResult<KeyExpr> key = remote_key_to_expr(guard->remote_resources, guard->local_resources, body.wire_expr);
  if (!key) {
    QLOG(error, kSessionLog, "Received Resource for invalid wire_expr `{}`: {}", body.wire_expr, key.error());
    return;
  }
  session::Node node{.key_expr = OwnedKeyExpr(key->as_keyexpr()), .subscribers = {}, .liveliness_subscribers = {}};
  fill_subscriber_lists(*guard, node);
  replaced = guard->remote_resources.insert(body.id, std::move(node));
}

void on_declare(const WeakSession&, const InterestIdOpt&, message::UndeclareKeyExpr& body) {
  // The entry stays: data already on its way may still name it.
  QLOG(trace, kSessionLog, "recv UndeclareKeyExpr {}", body.id);
}

void on_declare(const WeakSession& session, const InterestIdOpt&, message::DeclareSubscriber& body) {
  QLOG(trace, kSessionLog, "recv DeclareSubscriber {} {}", body.id, body.wire_expr);
  std::optional<KeyExpr> replaced;
  auto guard = SessionAccess::inner(session)->write();
  if (!guard->primitives_) return;
  std::optional<KeyExpr> key = resolve_declared(*guard, body.wire_expr, "DeclareSubscriber");
  if (!key) return;
  auto [it, inserted] = guard->remote_subscribers.try_emplace(body.id, *key);
  if (!inserted) replaced = std::exchange(it->second, *key);
  update_matching_status(session, *guard, key->as_keyexpr(), MatchingStatusType::subscribers(), true);
}

void on_declare(const WeakSession& session, const InterestIdOpt&, message::UndeclareSubscriber& body) {
  QLOG(trace, kSessionLog, "recv UndeclareSubscriber {}", body.id);
  std::optional<KeyExpr> removed;
  auto guard = SessionAccess::inner(session)->write();
  if (!guard->primitives_) return;
  auto it = guard->remote_subscribers.find(body.id);
  if (it == guard->remote_subscribers.end()) {
    QLOG(error, kSessionLog, "Received Undeclare Subscriber for unknown id: {}", body.id);
    return;
  }
  removed = std::move(it->second);
  guard->remote_subscribers.erase(it);
  update_matching_status(session, *guard, removed->as_keyexpr(), MatchingStatusType::subscribers(), false);
}

void on_declare(const WeakSession& session, const InterestIdOpt&, message::DeclareQueryable& body) {
  QLOG(trace, kSessionLog, "recv DeclareQueryable {} {}", body.id, body.wire_expr);
  std::optional<std::pair<KeyExpr, bool>> replaced;
  auto guard = SessionAccess::inner(session)->write();
  if (!guard->primitives_) return;
  std::optional<KeyExpr> key = resolve_declared(*guard, body.wire_expr, "DeclareQueryable");
  if (!key) return;
  auto [it, inserted] = guard->remote_queryables.try_emplace(body.id, *key, body.ext_info.complete);
  if (!inserted) {
    replaced = std::exchange(it->second, std::pair(*key, body.ext_info.complete));
    update_matching_status(session, *guard, replaced->first.as_keyexpr(),
                           MatchingStatusType::queryables(replaced->second), false);
  }
  update_matching_status(session, *guard, key->as_keyexpr(), MatchingStatusType::queryables(body.ext_info.complete),
                         true);
}

void on_declare(const WeakSession& session, const InterestIdOpt&, message::UndeclareQueryable& body) {
  QLOG(trace, kSessionLog, "recv UndeclareQueryable {}", body.id);
  std::optional<std::pair<KeyExpr, bool>> removed;
  auto guard = SessionAccess::inner(session)->write();
  if (!guard->primitives_) return;
  auto it = guard->remote_queryables.find(body.id);
  if (it == guard->remote_queryables.end()) {
    QLOG(error, kSessionLog, "Received Undeclare Queryable for unknown id: {}", body.id);
    return;
  }
  removed = std::move(it->second);
  guard->remote_queryables.erase(it);
  update_matching_status(session, *guard, removed->first.as_keyexpr(), MatchingStatusType::queryables(removed->second),
                         false);
}

// The empty Put or Del a token's appearance or end is to liveliness subscribers.
message::PushBody token_put() { return message::Put(); }
message::PushBody token_del() { return message::Del(); }

void on_declare(const WeakSession& session, const InterestIdOpt& interest_id, message::DeclareToken& body) {
  QLOG(trace, kSessionLog, "recv DeclareToken {}", body.id);
  std::optional<Callback<Reply>> answering;
  std::optional<KeyExpr> key;
  {
    auto guard = SessionAccess::inner(session)->write();
    if (!guard->primitives_) return;
    key = resolve_declared(*guard, body.wire_expr, "DeclareToken");
    if (!key) return;
    if (interest_id) {
      auto pending = guard->liveliness_queries.find(*interest_id);
      if (pending != guard->liveliness_queries.end()) answering = pending->second->callback;
    }
    if (!answering) {
      if (guard->remote_tokens.contains(body.id)) return;
      guard->remote_tokens.emplace(body.id, *key);
    }
  }
  if (answering) {
    // Delivered with the lock released, as every callback of the session: a full FIFO then
    // holds only this thread, not the session.
    answering->call(Reply{.result = Sample{.key_expr = std::move(*key)}, .replier_id = std::nullopt});
    return;
  }
  execute_subscriber_callbacks(session, body.wire_expr, token_put(), interest_id.has_value());
}

void on_declare(const WeakSession& session, const InterestIdOpt& interest_id, message::UndeclareToken& body) {
  QLOG(trace, kSessionLog, "recv UndeclareToken {}", body.id);
  std::optional<KeyExpr> key;
  {
    auto guard = SessionAccess::inner(session)->write();
    if (!guard->primitives_) return;
    auto it = guard->remote_tokens.find(body.id);
    if (it != guard->remote_tokens.end()) {
      key = std::move(it->second);
      guard->remote_tokens.erase(it);
    } else {
      // The session's own undeclarations carry the empty expression under either mapping.
      if (body.ext_wire_expr.is_empty()) return;
      key = resolve_declared(*guard, body.ext_wire_expr, "UndeclareToken");
      if (!key) return;
    }
  }
  execute_subscriber_callbacks(session, key->to_wire(session), token_del(), interest_id.has_value());
}

void on_declare(const WeakSession& session, const InterestIdOpt& interest_id, message::DeclareFinal&) {
  QLOG(trace, kSessionLog, "recv DeclareFinal {}", interest_id ? fmt::format("Some({})", *interest_id) : "None");
  if (!interest_id) {
    QLOG(error, kSessionLog, "Received DeclareFinal without interest id");
    return;
  }
  // Released after the lock: its callback's last copy may end the get's stream.
  std::shared_ptr<LivelinessQueryState> done;
  auto guard = SessionAccess::inner(session)->write();
  auto it = guard->liveliness_queries.find(*interest_id);
  if (it == guard->liveliness_queries.end()) return;
  done = std::move(it->second);
  guard->liveliness_queries.erase(it);
}

}  // namespace

bool SessionFace::send_declare(net::routing::RoutingContext<message::Declare>& ctx) {
  std::shared_ptr<SessionInner> inner = session_.lock();
  if (!inner) return false;
  const WeakSession session(std::move(inner));
  message::Declare& msg = ctx.msg;
  std::visit([&](auto& body) { on_declare(session, msg.interest_id, body); }, msg.body);
  return false;
}

bool SessionFace::send_interest(net::routing::RoutingContext<message::Interest>& ctx) {
  if (session_.expired()) return false;
  const message::Interest& msg = ctx.msg;
  QLOG(trace, kSessionLog, "recv Interest {} {}", msg.id,
       msg.wire_expr ? fmt::format("Some({})", *msg.wire_expr) : std::string("None"));
  return false;
}

}  // namespace qurel
