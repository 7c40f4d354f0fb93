// Writing JSON documents: value trees of nlohmann's `json` (members in ascending order of
// their names) or `ordered_json` (members in the order they were added, where a record fixes
// its order), written compact. Writing refuses a string that is not valid UTF-8 and returns
// that as a JsonError; no exception leaves these functions. Non-finite numbers are written
// as null. An f32 goes into a tree through f32(), so that it is written with the digits it
// was given (0.1f as 0.1, not 0.10000000149011612).
// Thread safety: pure functions.
#pragma once

#include <velko/core/error.hpp>

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

namespace velko::core::json {

std::expected<std::string, JsonError> write(const nlohmann::json& value);
std::expected<std::string, JsonError> write(const nlohmann::ordered_json& value);

// The double that an f32 is written as: the shortest decimal that reads back as `value`,
// read as a double. NaN and infinities stay as they are (and are written as null).
double f32(float value);

}  // namespace velko::core::json
