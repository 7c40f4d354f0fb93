#include <qurel/config/free_json.hpp>
#include <qurel/config/numbers.hpp>

#include <nlohmann/json.hpp>

#include <cmath>

namespace qurel::config {

std::expected<nlohmann::json, ReadError> to_free_json(const J5Value& value) {
  switch (value.kind) {
    case J5Kind::null: return nlohmann::json(nullptr);
    case J5Kind::boolean: return nlohmann::json(value.boolean);
    case J5Kind::string: return nlohmann::json(value.text);
    case J5Kind::number: {
      if (classify_number(value.text) == NumberKind::integer) {
        auto v = to_i64_by_kind(value.text);
        if (!v) return std::unexpected(ReadError(std::string(v.error()), value.pos));
        return nlohmann::json(*v);
      }
      auto d = to_f64(value.text);
      if (!d) return std::unexpected(ReadError(std::string(d.error()), value.pos));
      if (!std::isfinite(*d)) return nlohmann::json(nullptr);
      return nlohmann::json(*d);
    }
    case J5Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const J5Value& item : value.items) {
        auto v = to_free_json(item);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case J5Kind::object: break;
  }
  nlohmann::json out = nlohmann::json::object();
  for (const J5Member& m : value.members) {
    auto v = to_free_json(m.value);
    if (!v) return v;
    out[m.key] = std::move(*v);  // a later duplicate replaces the earlier one
  }
  return out;
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qurel::config
