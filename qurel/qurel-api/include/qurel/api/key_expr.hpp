// KeyExpr: the API's key expression: a validated text, shared and immutable (a copy is a
// reference-count bump), plus the wire declaration a session made of it or of its
// wildcard-free prefix, when there is one. The text is a shared string, or, for a key received
// as a whole text, a view of the received batch kept alive with the batch's buffer, so that
// resolving a received key copies nothing.
// Thread safety: a value type; copies may be used from any thread.
#pragma once

#include <qurel/buffers/qslice.hpp>
#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>
#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace qurel::message {
class WireExpr;
}

namespace qurel {

class KeyExprWireDeclaration;
class SessionInner;
class WeakSession;

class KeyExpr {
 public:
  // Validates `text` and keeps a shared copy of it. Errors: InvalidKeyExpr.
  static QResult<KeyExpr> try_from(std::string_view text);
  // Validates `text` and takes it. Errors: InvalidKeyExpr.
  static QResult<KeyExpr> try_from(std::string text);
  static QResult<KeyExpr> try_from(const char* text) { return try_from(std::string_view(text)); }
  // The suffix of a received wire expression of scope 0 as a key expression, validated (a
  // peer's text must not reach the tables unchecked). A suffix that views a received batch is
  // kept by sharing the batch's buffer; any other is copied. Errors: InvalidKeyExpr.
  static QResult<KeyExpr> from_wire_suffix(const message::WireExpr& wire);

  KeyExpr(OwnedKeyExpr text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor): shares the text
  // A shared copy of a borrowed key expression.
  explicit KeyExpr(keyexpr text) : text_(OwnedKeyExpr(text)) {}

  // Valid while this key expression (or a copy) lives.
  std::string_view as_str() const;
  keyexpr as_keyexpr() const { return keyexpr::from_str_unchecked(as_str()); }
  operator keyexpr() const { return as_keyexpr(); }  // NOLINT(google-explicit-constructor): a borrow
  std::string to_string() const { return std::string(as_str()); }

  // The same text held as a string of its own (a received batch is no longer kept alive),
  // with the same declaration.
  KeyExpr into_owned() const;

  // The session's wire declaration of this text or of its prefix; null when there is none.
  const std::shared_ptr<KeyExprWireDeclaration>& declaration() const { return declaration_; }
  // This key expression with `declaration` in place of its own (released).
  KeyExpr with_declaration(std::shared_ptr<KeyExprWireDeclaration> declaration) const;

  // This key expression with a declaration of its whole text on `session`: unchanged when it
  // already has one there; otherwise a new declaration (KeyExprWireDeclaration::new_), or none
  // when the text's first declaration is still being sent and `force` is false. Errors:
  // SessionClosedError.
  QResult<KeyExpr> declare(const WeakSession& session, bool force) const;
  // How to send this key expression on `session`: the declared id and the rest of the text
  // (viewed, valid while this key expression lives) when it has a declaration of that session,
  // otherwise scope 0 and the whole text; mapping Sender.
  message::WireExpr to_wire(const WeakSession& session) const;

  bool intersects(keyexpr other) const { return as_keyexpr().intersects(other); }
  bool includes(keyexpr other) const { return as_keyexpr().includes(other); }

  // Equal when the texts are; declarations play no part.
  friend bool operator==(const KeyExpr& a, const KeyExpr& b) { return a.as_str() == b.as_str(); }

 private:
  explicit KeyExpr(buffers::QSlice received) : text_(std::move(received)) {}

  std::variant<OwnedKeyExpr, buffers::QSlice> text_;
  std::shared_ptr<KeyExprWireDeclaration> declaration_;
};

// One use of a prefix that a session declared to the wire under an expression id (shared by
// the key expressions that use it). Uses of the same text share the id, counted; the last
// release sends the undeclaration. Ids are never reused: past 65535 declarations a session
// declares nothing more and the full text is sent instead.
// The destructor releases the use and ignores the error (a closed session, say); it must not
// run under the session's state lock.
// Thread safety: every member may be called from any thread.
class KeyExprWireDeclaration {
 public:
  // Declares `prefix` on `session` (trace "declare_prefix({})"): shares the id of an entry with
  // the same text when that entry's declaration was sent (or `force`), gives nothing while it is
  // still being sent; otherwise takes a new id and sends the DeclareKeyExpr with the state lock
  // released. Null: no declaration. Errors: SessionClosedError.
  static QResult<std::shared_ptr<KeyExprWireDeclaration>> new_(std::string_view prefix, const WeakSession& session,
                                                               bool force);

  KeyExprWireDeclaration(std::shared_ptr<SessionInner> session, std::uint32_t prefix_len, std::uint16_t expr_id)
      : session_(std::move(session)), prefix_len_(prefix_len), expr_id_(expr_id) {}
  KeyExprWireDeclaration(const KeyExprWireDeclaration&) = delete;
  KeyExprWireDeclaration& operator=(const KeyExprWireDeclaration&) = delete;
  ~KeyExprWireDeclaration();

  // Releases this use once (trace "undedeclare_prefix({})"); a second call does nothing.
  // Errors: SessionClosedError; EntityNotFound ("Unknown prefix id: {} for session: {}").
  QResult<void> undeclare();

  const std::shared_ptr<SessionInner>& session() const { return session_; }
  std::uint32_t prefix_len() const { return prefix_len_; }
  std::uint16_t expr_id() const { return expr_id_; }

 private:
  const std::shared_ptr<SessionInner> session_;
  const std::uint32_t prefix_len_;
  const std::uint16_t expr_id_;
  std::atomic<bool> undeclared_{false};
};

}  // namespace qurel

// Display and debug form: the text.
template <>
struct fmt::formatter<qurel::KeyExpr> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::KeyExpr& ke, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(ke.as_str(), ctx);
  }
};
