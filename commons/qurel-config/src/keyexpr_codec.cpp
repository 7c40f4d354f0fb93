#include <qurel/config/codec.hpp>
#include <qurel/config/keyexpr_codec.hpp>

#include <nlohmann/json.hpp>

namespace qurel::config::codec {

std::expected<OwnedKeyExpr, ReadError> ContextKeyExpr::read(const J5Value& v, Position ctx) {
  auto text = String::read(v, ctx);
  if (!text) return std::unexpected(std::move(text.error()));
  auto ke = OwnedKeyExpr::try_from(std::move(*text));
  if (!ke) return std::unexpected(ReadError(ke.error().message(), ctx));
  return std::move(*ke);
}

void ContextKeyExpr::write(std::string& out, const OwnedKeyExpr& ke) { write_json_string(out, ke.as_str()); }

nlohmann::json ContextKeyExpr::to_json(const OwnedKeyExpr& ke) { return ke.to_string(); }

void ContextKeyExpr::debug(std::string& out, const OwnedKeyExpr& ke) { out += ke.as_str(); }

}  // namespace qurel::config::codec
