// Selector: what a get addresses: a key expression and parameters (";"-separated key=value
// entries), written "<key expression>?<parameters>".
// Thread safety: a value type.
#pragma once

#include <qurel/api/key_expr.hpp>
#include <qurel/protocol/parameters.hpp>
#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace qurel {

class Selector {
 public:
  explicit Selector(KeyExpr key_expr, protocol::Parameters parameters = {})
      : key_expr_(std::move(key_expr)), parameters_(std::move(parameters)) {}

  // Splits `text` at its first "?" into the key expression and the parameters (none without
  // "?"); the selector keeps copies of both. Errors: InvalidKeyExpr for the key part.
  static QResult<Selector> try_from(std::string_view text);

  const KeyExpr& key_expr() const { return key_expr_; }
  const protocol::Parameters& parameters() const { return parameters_; }

 private:
  KeyExpr key_expr_;
  protocol::Parameters parameters_;
};

}  // namespace qurel

// Display form: the key expression, then "?" and the parameters when there are any.
template <>
struct fmt::formatter<qurel::Selector> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::Selector& s, FormatContext& ctx) const {
    if (s.parameters().is_empty()) return fmt::formatter<std::string_view>::format(s.key_expr().as_str(), ctx);
    return fmt::formatter<std::string_view>::format(
        fmt::format("{}?{}", s.key_expr().as_str(), s.parameters().as_str()), ctx);
  }
};
