// Converts a parsed JSON5 value into a free JSON value (nlohmann::json), for settings
// that hold arbitrary JSON. Integers become signed 64-bit JSON integers, other numbers
// doubles (Infinity and NaN become null); an object keeps the last of duplicated keys and
// orders its keys by their bytes. Thread safety: a pure function.
#pragma once

#include <qurel/config/json5.hpp>

#include <nlohmann/json_fwd.hpp>

#include <expected>

namespace qurel::config {

// Errors: "error parsing integer" (an integer beyond 64 bits), "error parsing hex" (beyond
// 32 bits), "error parsing number" (a signed hexadecimal number), placed at the number.
std::expected<nlohmann::json, ReadError> to_free_json(const J5Value& value);

// Compact JSON text that never throws: text that is not valid UTF-8 is replaced.
std::string dump_json(const nlohmann::json& value);

}  // namespace qurel::config
