// The codec of node ids (QurelId) in records.
// Thread safety: stateless.
#pragma once

#include <qurel/config/json5.hpp>
#include <qurel/config/qurel_id.hpp>

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

namespace qurel::config::codec {

// A string holding the id's hex text. Errors: the id parser's error display, at the string;
// any other kind "invalid type: {}, expected An hex string of 1-16 bytes".
struct Id {
  using value_type = QurelId;
  static std::expected<QurelId, ReadError> read(const J5Value& v, Position);
  static void write(std::string& out, const QurelId& v);
  static nlohmann::json to_json(const QurelId& v);
  static void debug(std::string& out, const QurelId& v);
};

}  // namespace qurel::config::codec
