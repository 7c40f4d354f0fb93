#include <velko/core/json_write.hpp>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace velko::core::json {

namespace {

template <class Json>
std::expected<std::string, JsonError> dump(const Json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonError{e.what()});
  }
}

}  // namespace

std::expected<std::string, JsonError> write(const nlohmann::json& value) { return dump(value); }

std::expected<std::string, JsonError> write(const nlohmann::ordered_json& value) { return dump(value); }

double f32(float value) {
  if (!std::isfinite(value)) return value;
  // from_chars rather than strtod: the process's locale (Python may set one) must not decide
  // the decimal point.
  char digits[64];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  double out = value;
  std::from_chars(digits, written.ptr, out);
  return out;
}

}  // namespace velko::core::json
