#include <qurel/config/numbers.hpp>

#include <charconv>
#include <cstddef>
#include <system_error>

namespace qurel::config {

namespace {

bool is_special(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s == "NaN" || s == "Infinity";
}

bool is_hex_prefixed(std::string_view s) { return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

std::expected<std::uint32_t, std::string_view> parse_hex32(std::string_view digits) {
  if (digits.empty()) return std::unexpected(kErrHex);
  std::uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::unexpected(kErrHex);
    }
    v = v * 16 + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull) return std::unexpected(kErrHex);
  }
  return static_cast<std::uint32_t>(v);
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Checks the decimal syntax digits [. digits] [e [sign] digits] (at least one mantissa
// digit) and gives the power of ten of the first non-zero mantissa digit plus the
// exponent, clamped, so an out-of-range result can be told apart as over- or underflow.
std::expected<long long, std::string_view> decimal_magnitude(std::string_view s) {
  std::size_t i = 0;
  std::size_t int_digits = 0, mantissa_digits = 0;
  long long first_nonzero = 0;
  bool seen_nonzero = false;
  while (i < s.size() && digit(s[i])) {
    if (!seen_nonzero && s[i] != '0') {
      seen_nonzero = true;
      first_nonzero = static_cast<long long>(int_digits);
    }
    ++int_digits;
    ++i;
  }
  mantissa_digits = int_digits;
  long long power = 0;
  if (seen_nonzero) power = static_cast<long long>(int_digits) - 1 - first_nonzero;
  if (i < s.size() && s[i] == '.') {
    ++i;
    long long k = 0;
    while (i < s.size() && digit(s[i])) {
      ++k;
      if (!seen_nonzero && s[i] != '0') {
        seen_nonzero = true;
        power = -k;
      }
      ++mantissa_digits;
      ++i;
    }
  }
  if (mantissa_digits == 0) return std::unexpected(kErrNumber);
  long long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return std::unexpected(kErrNumber);
    while (i < s.size() && digit(s[i])) {
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  if (i != s.size()) return std::unexpected(kErrNumber);
  return seen_nonzero ? power + exp : -1;
}

}  // namespace

NumberKind classify_number(std::string_view lexeme) {
  if (is_special(lexeme)) return NumberKind::floating;
  std::string_view body = lexeme;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (is_hex_prefixed(body)) return NumberKind::integer;
  return body.find_first_of(".eE") == std::string_view::npos ? NumberKind::integer : NumberKind::floating;
}

std::expected<double, std::string_view> to_f64(std::string_view lexeme) {
  if (lexeme == "NaN" || lexeme == "-NaN") return std::numeric_limits<double>::quiet_NaN();
  if (lexeme == "Infinity") return std::numeric_limits<double>::infinity();
  if (lexeme == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (is_hex_prefixed(lexeme)) {
    auto v = parse_hex32(lexeme.substr(2));
    if (!v) return std::unexpected(v.error());
    return static_cast<double>(*v);
  }
  std::string_view body = lexeme;
  bool negative = false;
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
    // The decimal reader sees "+Infinity" / "+NaN" as an infinite result: out of range.
    if (body == "Infinity" || body == "NaN") return std::unexpected(kErrTooLarge);
  } else if (!body.empty() && body[0] == '-') {
    body.remove_prefix(1);
    negative = true;
  }
  auto magnitude = decimal_magnitude(body);
  if (!magnitude) return std::unexpected(magnitude.error());
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow the same way; only overflow is an error.
    if (*magnitude > 0) return std::unexpected(kErrTooLarge);
    v = 0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::unexpected(kErrNumber);
  }
  if (std::isinf(v)) return std::unexpected(kErrTooLarge);
  return negative ? -v : v;
}

std::expected<std::int64_t, std::string_view> to_i64_by_kind(std::string_view lexeme) {
  if (is_hex_prefixed(lexeme)) {
    auto v = parse_hex32(lexeme.substr(2));
    if (!v) return std::unexpected(v.error());
    return static_cast<std::int64_t>(*v);
  }
  std::string_view body = lexeme;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  std::string_view digits = body;
  if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  if (is_hex_prefixed(digits) || (body.size() > 0 && body[0] == '+')) return std::unexpected(kErrNumber);
  if (digits.empty()) return std::unexpected(kErrNumber);
  for (char c : digits) {
    if (!digit(c)) return std::unexpected(kErrNumber);
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) return std::unexpected(kErrInteger);
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::unexpected(kErrNumber);
  return v;
}

std::expected<double, ReadError> read_number(const J5Value& value) {
  if (value.kind != J5Kind::number) return std::unexpected(ReadError(std::string(kErrNumber), value.pos));
  auto d = to_f64(value.text);
  if (!d) return std::unexpected(ReadError(std::string(d.error()), value.pos));
  return *d;
}

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form, then written out in plain notation.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // The value is 0.d1d2d3... * 10^(exp + 1): the point goes after exp + 1 digits.
  int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace qurel::config
