// QurelId: a node identifier as the configuration names it (the root "id", the "qids"
// lists of access-control subjects and QoS-overwrite rules, link weights). It holds one
// QurelIdProto and reads, writes, prints and displays as its lower-case hex text.
// Also the codec of node ids in records.
// Thread safety: a plain value.
#pragma once

#include <qurel/config/codec.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>
#include <qurel/protocol/qurel_id.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace qurel::config {

struct QurelId {
  protocol::QurelIdProto id;

  // A key expression of one chunk: the hex text.
  OwnedKeyExpr into_keyexpr() const;

  friend bool operator==(const QurelId&, const QurelId&) = default;
  friend auto operator<=>(const QurelId&, const QurelId&) = default;
};

namespace codec {

// A string holding the id's hex text. Errors: the id parser's error display, at the string;
// any other kind "invalid type: {}, expected An hex string of 1-16 bytes".
struct Id {
  using value_type = QurelId;
  static std::expected<QurelId, ReadError> read(const J5Value& v, Position);
  static void write(std::string& out, const QurelId& v);
  static nlohmann::json to_json(const QurelId& v) { return v.id.to_string(); }
  static void debug(std::string& out, const QurelId& v) { out += v.id.to_string(); }
};

}  // namespace codec

}  // namespace qurel::config

template <>
struct fmt::formatter<qurel::config::QurelId> : fmt::formatter<qurel::protocol::QurelIdProto> {
  template <class FormatContext>
  auto format(const qurel::config::QurelId& v, FormatContext& ctx) const {
    return fmt::formatter<qurel::protocol::QurelIdProto>::format(v.id, ctx);
  }
};
