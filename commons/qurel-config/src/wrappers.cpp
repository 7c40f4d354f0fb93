#include <qurel/config/codec.hpp>
#include <qurel/config/config_names.hpp>
#include <qurel/config/wrappers.hpp>

namespace qurel::config {

OwnedKeyExpr QurelId::into_keyexpr() const {
  // Lower-case hex digits without "/" or wildcards: always a one-chunk key expression.
  return OwnedKeyExpr::from_boxed_str_unchecked(id.to_string());
}

namespace codec {

std::expected<QurelId, ReadError> Id::read(const J5Value& v, Position) {
  if (v.kind != J5Kind::string) return std::unexpected(invalid_type(v, config_names::kQurelIdExpectation));
  auto id = protocol::QurelIdProto::from_str(v.text);
  if (!id) return std::unexpected(ReadError(id.error().message(), v.pos));
  return QurelId{*id};
}

void Id::write(std::string& out, const QurelId& v) { write_json_string(out, v.id.to_string()); }

nlohmann::json Id::to_json(const QurelId& v) { return v.id.to_string(); }

void Id::debug(std::string& out, const QurelId& v) { out += v.id.to_string(); }

}  // namespace codec

}  // namespace qurel::config
