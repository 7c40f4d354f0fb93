// The session side of key expressions: wire declarations of prefixes, and the conversions that
// depend on the session a key expression is sent on.
#include <qurel/api/key_expr.hpp>
#include <qurel/api/session.hpp>

#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/log/log.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/wire_expr.hpp>

#include <fmt/format.h>

#include "session_inner.hpp"
#include "subscriber_state.hpp"

namespace qurel {

namespace {

// The first id past the 16 bits of the wire: none is handed out from there on.
constexpr std::uint32_t kExprIdLimit = 0x10000;

}  // namespace

QResult<std::shared_ptr<KeyExprWireDeclaration>> KeyExprWireDeclaration::new_(std::string_view prefix,
                                                                              const WeakSession& session,
                                                                              bool force) {
  QLOG(trace, kSessionLog, "declare_prefix({:?})", prefix);
  SessionInner& inner = *SessionAccess::inner(session);
  std::uint16_t id = 0;
  std::shared_ptr<net::primitives::Primitives> face;
  {
    auto state = inner.write();
    QResult<FaceGuard> guard = state->primitives();
    if (!guard) return std::unexpected(std::move(guard.error()));
    face = guard->face();
    // The search and the insertion happen under one hold of the lock: of two first
    // declarations of the same text, the second finds the first's entry.
    for (auto [existing, entry] : state->local_resources) {
      if (session::resource_text(entry.resource) != prefix) continue;
      if (!force && !entry.declared) return std::shared_ptr<KeyExprWireDeclaration>();
      ++entry.ref_count;
      return std::make_shared<KeyExprWireDeclaration>(SessionAccess::inner(session),
                                                      static_cast<std::uint32_t>(prefix.size()), existing);
    }
    const std::uint32_t next = inner.expr_id_counter.fetch_add(1, std::memory_order_relaxed);
    if (next >= kExprIdLimit) {
      // Never wrap to 0 (no prefix) or onto a live id: the caller sends the full text.
      inner.expr_id_counter.store(kExprIdLimit, std::memory_order_relaxed);
      return std::shared_ptr<KeyExprWireDeclaration>();
    }
    id = static_cast<std::uint16_t>(next);
    // A Node starts with the registered subscribers its key intersects, so data under its id
    // finds them without matching again.
    session::Resource resource = session::make_resource(prefix);
    if (auto* node = std::get_if<session::Node>(&resource)) fill_subscriber_lists(*state, *node);
    state->local_resources.insert(id, LocalResource{std::move(resource), 1, false});
  }
  {
    FaceGuard guard(face, fmt::format("{}", inner.runtime->qid()));
    message::Declare msg = declare_message(message::DeclareKeyExpr{
        .id = id, .wire_expr = message::WireExpr(message::kRootExprId, std::string(prefix), message::Mapping::Sender)});
    guard->send_declare(msg);
  }
  {
    auto state = inner.write();
    if (LocalResource* entry = state->local_resources.get(id)) entry->declared = true;
  }
  return std::make_shared<KeyExprWireDeclaration>(SessionAccess::inner(session),
                                                  static_cast<std::uint32_t>(prefix.size()), id);
}

KeyExprWireDeclaration::~KeyExprWireDeclaration() { (void)undeclare(); }

QResult<void> KeyExprWireDeclaration::undeclare() {
  if (undeclared_.exchange(true)) return {};
  QLOG(trace, kSessionLog, "undedeclare_prefix({})", expr_id_);
  std::shared_ptr<net::primitives::Primitives> face;
  // Declared before the guard: the removed entry is dropped with the lock released.
  std::optional<LocalResource> removed;
  {
    auto state = session_->write();
    QResult<FaceGuard> guard = state->primitives();
    if (!guard) return std::unexpected(std::move(guard.error()));
    LocalResource* entry = state->local_resources.get(expr_id_);
    if (entry == nullptr) {
      return std::unexpected(QError::of(
          EntityNotFound{}, fmt::format("Unknown prefix id: {} for session: {}", expr_id_, session_->runtime->qid())));
    }
    if (--entry->ref_count > 0) return {};
    // Removed in the same hold that saw the count at zero: a declaration of the same text
    // racing this one either shares the id before (and keeps the entry) or takes a new one.
    removed = state->local_resources.remove(expr_id_);
    face = guard->face();
  }
  FaceGuard guard(face, fmt::format("{}", session_->runtime->qid()));
  message::Declare msg = declare_message(message::UndeclareKeyExpr{.id = expr_id_});
  guard->send_declare(msg);
  return {};
}

// ---- KeyExpr.

KeyExpr KeyExpr::with_declaration(std::shared_ptr<KeyExprWireDeclaration> declaration) const {
  KeyExpr out = *this;
  out.declaration_ = std::move(declaration);
  return out;
}

QResult<KeyExpr> KeyExpr::declare(const WeakSession& session, bool force) const {
  if (declaration_ && declaration_->session() == SessionAccess::inner(session) &&
      declaration_->prefix_len() == as_str().size()) {
    return *this;
  }
  auto declared = KeyExprWireDeclaration::new_(as_str(), session, force);
  if (!declared) return std::unexpected(std::move(declared.error()));
  return with_declaration(std::move(*declared));
}

message::WireExpr KeyExpr::to_wire(const WeakSession& session) const {
  const std::string_view text = as_str();
  if (declaration_ && declaration_->session() == SessionAccess::inner(session)) {
    return message::WireExpr::borrowed(declaration_->expr_id(), text.substr(declaration_->prefix_len()),
                                       message::Mapping::Sender);
  }
  return message::WireExpr::borrowed(message::kRootExprId, text, message::Mapping::Sender);
}

QResult<KeyExpr> Session::declare_nonwild_prefix(const KeyExpr& key_expr) const {
  const std::optional<keyexpr> prefix = key_expr.as_keyexpr().get_nonwild_prefix();
  const std::size_t prefix_len = prefix ? prefix->as_str().size() : 0;
  const auto& current = key_expr.declaration();
  if (current && current->session() == inner_ && current->prefix_len() == prefix_len) return key_expr;
  if (!prefix) return key_expr.with_declaration(nullptr);
  auto declared = KeyExprWireDeclaration::new_(prefix->as_str(), downgrade(), false);
  if (!declared) return std::unexpected(std::move(declared.error()));
  return key_expr.with_declaration(std::move(*declared));
}

}  // namespace qurel
