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

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace qurel::message {
class WireExpr;
}

namespace qurel {

// A prefix that a session declared to the wire under an expression id.
class KeyExprWireDeclaration;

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

  bool intersects(keyexpr other) const { return as_keyexpr().intersects(other); }
  bool includes(keyexpr other) const { return as_keyexpr().includes(other); }

  // Equal when the texts are; declarations play no part.
  friend bool operator==(const KeyExpr& a, const KeyExpr& b) { return a.as_str() == b.as_str(); }

 private:
  explicit KeyExpr(buffers::QSlice received) : text_(std::move(received)) {}

  std::variant<OwnedKeyExpr, buffers::QSlice> text_;
  std::shared_ptr<KeyExprWireDeclaration> declaration_;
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
