// The codec of QoS value names (qos/names.hpp).
#pragma once

#include <qurel/config/codec.hpp>
#include <qurel/config/generic_config.hpp>
#include <qurel/config/qos/names.hpp>

#include <expected>

namespace qurel::config::qos {

// A QoS value name. In JSON5 any object whose first key is a name selects it; while typed
// access reads a JSON document the object must hold that one member with a null value
// ("invalid value: map, expected map with a single key", "invalid type: …, expected
// unit"), and a value of another kind is "invalid type: …, expected string or map".
template <class E>
struct Name : codec::Enum<E> {
  static std::expected<E, ReadError> read(const J5Value& v, Position ctx) {
    if (detail::reading_typed_json()) {
      if (v.kind == J5Kind::object) {
        if (v.members.size() != 1) return std::unexpected(invalid_value("map", "map with a single key", v.pos));
        if (!v.members.front().value.is_null()) return std::unexpected(invalid_type(v.members.front().value, "unit"));
      } else if (v.kind != J5Kind::string) {
        return std::unexpected(invalid_type(v, "string or map"));
      }
    }
    return codec::Enum<E>::read(v, ctx);
  }
};

}  // namespace qurel::config::qos
