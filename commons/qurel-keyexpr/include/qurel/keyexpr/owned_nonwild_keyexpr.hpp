// OwnedNonWildKeyExpr: a validated key expression without any wildcard, held as shared,
// immutable text (the form of a configured namespace). Prefixes other key expressions.
// Thread safety: a value type; copies may be used from any thread.
#pragma once

#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>
#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace qurel {

class OwnedNonWildKeyExpr {
 public:
  // Validates `text` as a key expression, then refuses any "*" in it.
  // Errors: InvalidKeyExpr as for OwnedKeyExpr; "nonwild_keyexpr can not contain any wild
  // chunks" when a wildcard is present.
  static QResult<OwnedNonWildKeyExpr> try_from(std::string text);

  keyexpr as_keyexpr() const noexcept { return inner_.as_keyexpr(); }
  operator keyexpr() const noexcept { return as_keyexpr(); }  // NOLINT(google-explicit-constructor): a borrow
  std::string_view as_str() const noexcept { return inner_.as_str(); }
  const OwnedKeyExpr& as_owned() const noexcept { return inner_; }

  // This prefix, "/", then `ke`, in canonical form.
  OwnedKeyExpr join(keyexpr ke) const { return as_keyexpr().div(ke); }

  friend bool operator==(const OwnedNonWildKeyExpr& a, const OwnedNonWildKeyExpr& b) noexcept {
    return a.inner_ == b.inner_;
  }

 private:
  explicit OwnedNonWildKeyExpr(OwnedKeyExpr inner) noexcept : inner_(std::move(inner)) {}

  OwnedKeyExpr inner_;
};

}  // namespace qurel

template <>
struct fmt::formatter<qurel::OwnedNonWildKeyExpr> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::OwnedNonWildKeyExpr& ke, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(ke.as_str(), ctx);
  }
};
