#include <qurel/api/key_expr.hpp>

#include <qurel/message/wire_expr.hpp>

namespace qurel {

QResult<KeyExpr> KeyExpr::try_from(std::string_view text) { return try_from(std::string(text)); }

QResult<KeyExpr> KeyExpr::try_from(std::string text) {
  auto owned = OwnedKeyExpr::try_from(std::move(text));
  if (!owned) return std::unexpected(std::move(owned.error()));
  return KeyExpr(std::move(*owned));
}

QResult<KeyExpr> KeyExpr::from_wire_suffix(const message::WireExpr& wire) {
  const auto text = wire.suffix();
  // Checked in place: no allocation unless the text is refused (the error names it).
  if (check_keyexpr(text)) {
    auto refused = keyexpr::try_from(text);
    return std::unexpected(std::move(refused.error()));
  }
  if (const auto* slice = wire.suffix_slice()) return KeyExpr(*slice);
  return KeyExpr(OwnedKeyExpr::from_boxed_str_unchecked(std::string(text)));
}

std::string_view KeyExpr::as_str() const {
  if (const auto* owned = std::get_if<OwnedKeyExpr>(&text_)) return owned->as_str();
  const auto& received = std::get<buffers::QSlice>(text_);
  return {reinterpret_cast<const char*>(received.data()), received.len()};
}

KeyExpr KeyExpr::into_owned() const {
  KeyExpr owned = std::holds_alternative<OwnedKeyExpr>(text_)
                      ? *this
                      : KeyExpr(OwnedKeyExpr::from_boxed_str_unchecked(std::string(as_str())));
  owned.declaration_ = declaration_;
  return owned;
}

}  // namespace qurel
