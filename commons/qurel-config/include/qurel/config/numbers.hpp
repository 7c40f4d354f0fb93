// The number rules of configuration values: how a number lexeme kept by the JSON5 reader
// becomes a double, an integer taken by its kind, or a clamped integer of a given width,
// and how a double is written in messages. Errors are the message texts alone; the caller
// places them. Thread safety: pure functions.
#pragma once

#include <qurel/config/json5.hpp>

#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace qurel::config {

inline constexpr std::string_view kErrNumber = "error parsing number";
inline constexpr std::string_view kErrTooLarge = "error parsing number: too large";
inline constexpr std::string_view kErrHex = "error parsing hex";
inline constexpr std::string_view kErrInteger = "error parsing integer";

enum class NumberKind : std::uint8_t { integer, floating };

// An integer is written without "." and without e/E (hexadecimal digits aside), and is not
// NaN or Infinity with any sign.
NumberKind classify_number(std::string_view lexeme);

// The lexeme as a double. "NaN", "-NaN", "Infinity", "-Infinity" are the special values;
// a text starting with 0x/0X is hexadecimal of at most 32 bits (else kErrHex); any other
// text is decimal (one leading "+" allowed): beyond the double range kErrTooLarge, an
// underflow gives zero, and a text that is no decimal number kErrNumber.
std::expected<double, std::string_view> to_f64(std::string_view lexeme);

// An integer-kind lexeme as a signed 64-bit integer: decimal beyond the range kErrInteger;
// hexadecimal as in to_f64 (kErrHex), and with a sign kErrNumber.
std::expected<std::int64_t, std::string_view> to_i64_by_kind(std::string_view lexeme);

// A number setting's value as a double: the number lexeme read by to_f64, placed at the
// value; any value that is not a number (a quoted number included) gives kErrNumber.
std::expected<double, ReadError> read_number(const J5Value& value);

// Converts toward zero and clamps into T's range; NaN gives 0.
template <class T>
T saturating_cast(double d) {
  static_assert(std::is_integral_v<T>);
  if (std::isnan(d)) return 0;
  // 2^digits is exact in a double; anything at or above it is above T's maximum.
  constexpr double above = [] {
    double p = 1.0;
    for (int i = 0; i < std::numeric_limits<T>::digits; ++i) p *= 2.0;
    return p;
  }();
  if (d >= above) return std::numeric_limits<T>::max();
  if constexpr (std::is_signed_v<T>) {
    if (d <= -above) return std::numeric_limits<T>::min();
  } else {
    if (d <= 0) return 0;
  }
  return static_cast<T>(std::trunc(d));
}

// A double as messages and debug text show it: the shortest digits that read back to the
// same value, in plain notation (never an exponent), ".0" appended when no point shows
// (2500.0, 0.001); "inf", "-inf" and "NaN" for the special values.
std::string format_float(double d);

}  // namespace qurel::config
