// OwnedKeyExpr: a validated key expression held as shared, immutable text. Copies share the
// text; comparison and hashing go by the text. canonicalize() puts a text in canonical form.
// Thread safety: a value type; copies may be used from any thread.
#pragma once

#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qurel {

// Rewrites a key-expression text into canonical form, repeated until nothing changes:
// "**/**" -> "**", "**/*" -> "*/**", a whole chunk "$*" -> "*", "$*$*" -> "$*".
// Any text is accepted; the result is only valid when the rest of the rules hold.
std::string canonicalize(std::string_view text);

class OwnedKeyExpr {
 public:
  // Validates `text` (canonical form required) and keeps it unchanged.
  // Errors: InvalidKeyExpr naming the broken rule.
  static QResult<OwnedKeyExpr> try_from(std::string text);
  // Canonicalises `text`, then validates it. Errors: InvalidKeyExpr for what canonical
  // form cannot mend (empty chunks, forbidden characters, misplaced "*" or "$").
  static QResult<OwnedKeyExpr> from_canonicalized(std::string_view text);
  // Wraps a text the caller knows to be a valid key expression.
  static OwnedKeyExpr from_boxed_str_unchecked(std::string text);

  // A shared copy of a borrowed key expression.
  explicit OwnedKeyExpr(keyexpr ke);
  // A one-chunk key expression: the id's display text (lower-case hex, always valid).
  explicit OwnedKeyExpr(const protocol::QurelIdProto& id);

  // The borrowed form: valid while this object or a copy of it lives.
  keyexpr as_keyexpr() const noexcept { return keyexpr::from_str_unchecked(*text_); }
  operator keyexpr() const noexcept { return as_keyexpr(); }  // NOLINT(google-explicit-constructor): a borrow, like string -> string_view
  std::string_view as_str() const noexcept { return *text_; }
  const std::string& to_string() const noexcept { return *text_; }

  bool intersects(keyexpr other) const noexcept { return as_keyexpr().intersects(other); }
  bool includes(keyexpr other) const noexcept { return as_keyexpr().includes(other); }
  OwnedKeyExpr div(keyexpr other) const { return as_keyexpr().div(other); }

  friend bool operator==(const OwnedKeyExpr& a, const OwnedKeyExpr& b) noexcept { return a.as_str() == b.as_str(); }
  friend auto operator<=>(const OwnedKeyExpr& a, const OwnedKeyExpr& b) noexcept { return a.as_str() <=> b.as_str(); }

 private:
  explicit OwnedKeyExpr(std::shared_ptr<const std::string> text) noexcept : text_(std::move(text)) {}

  // Never null; never changed once made.
  std::shared_ptr<const std::string> text_;
};

// Joins two key expressions with "/" and puts the result in canonical form.
inline OwnedKeyExpr operator/(keyexpr a, keyexpr b) { return a.div(b); }

}  // namespace qurel

template <>
struct std::hash<qurel::OwnedKeyExpr> {
  std::size_t operator()(const qurel::OwnedKeyExpr& ke) const noexcept {
    return std::hash<std::string_view>{}(ke.as_str());
  }
};

template <>
struct fmt::formatter<qurel::OwnedKeyExpr> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::OwnedKeyExpr& ke, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(ke.as_str(), ctx);
  }
};
