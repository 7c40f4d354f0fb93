// How configuration reads and writes a key expression: a string that must already be in
// canonical form, kept exactly as written; written back as the same string.
// Thread safety: stateless.
#pragma once

#include <qurel/config/json5.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

namespace qurel::config::codec {

// A refusal carries the validation's message ("Invalid Key Expr `a//b`: ..."), placed at
// `ctx` like every check made after a value is read whole: the start of the enclosing
// list, optional value or record, not the string itself.
struct ContextKeyExpr {
  using value_type = OwnedKeyExpr;
  static std::expected<OwnedKeyExpr, ReadError> read(const J5Value& v, Position ctx);
  static void write(std::string& out, const OwnedKeyExpr& ke);
  static nlohmann::json to_json(const OwnedKeyExpr& ke);
  static void debug(std::string& out, const OwnedKeyExpr& ke);
};

}  // namespace qurel::config::codec
