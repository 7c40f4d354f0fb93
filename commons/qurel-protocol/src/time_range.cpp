#include <qurel/protocol/time_range.hpp>

#include <array>
#include <cstdint>
#include <utility>

namespace qurel::protocol {
namespace {

using std::chrono::nanoseconds;

// Reads a run of exactly `n` decimal digits from the front of `text`.
std::optional<int> take_digits(std::string_view& text, std::size_t n) {
  if (text.size() < n) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  text.remove_prefix(n);
  return value;
}

bool take_char(std::string_view& text, std::string_view allowed) {
  if (text.empty() || allowed.find(text.front()) == std::string_view::npos) {
    return false;
  }
  text.remove_prefix(1);
  return true;
}

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
  const auto year = take_digits(text, 4);
  if (!year || !take_char(text, "-")) return std::nullopt;
  const auto month = take_digits(text, 2);
  if (!month || !take_char(text, "-")) return std::nullopt;
  const auto day = take_digits(text, 2);
  if (!day || !take_char(text, "Tt ")) return std::nullopt;
  const auto hour = take_digits(text, 2);
  if (!hour || !take_char(text, ":")) return std::nullopt;
  const auto minute = take_digits(text, 2);
  if (!minute || !take_char(text, ":")) return std::nullopt;
  const auto second = take_digits(text, 2);
  if (!second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  nanoseconds fraction{0};
  if (take_char(text, ".")) {
    std::int64_t scale = 100'000'000;
    std::size_t digits = 0;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      fraction += nanoseconds((text.front() - '0') * scale);
      scale /= 10;
      text.remove_prefix(1);
      ++digits;
    }
    if (digits == 0) return std::nullopt;
  }
  std::chrono::minutes zone{0};
  if (!take_char(text, "Zz")) {
    if (text.empty()) return std::nullopt;
    const int sign = text.front() == '-' ? -1 : 1;
    if (!take_char(text, "+-")) return std::nullopt;
    const auto zh = take_digits(text, 2);
    if (!zh || !take_char(text, ":")) return std::nullopt;
    const auto zm = take_digits(text, 2);
    if (!zm || *zh > 23 || *zm > 59) return std::nullopt;
    zone = std::chrono::minutes(sign * (*zh * 60 + *zm));
  }
  if (!text.empty()) return std::nullopt;
  return SystemTime(std::chrono::sys_days(date)) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) + fraction - zone;
}

std::optional<nanoseconds> parse_duration(std::string_view text) {
  double sign = 1;
  if (take_char(text, "-")) {
    sign = -1;
  } else {
    take_char(text, "+");
  }
  double value = 0;
  std::size_t digits = 0;
  while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    value = value * 10 + (text.front() - '0');
    text.remove_prefix(1);
    ++digits;
  }
  if (take_char(text, ".")) {
    double scale = 0.1;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      value += (text.front() - '0') * scale;
      scale /= 10;
      text.remove_prefix(1);
      ++digits;
    }
  }
  if (digits == 0) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, double>, 8> kUnits = {{{"ns", 1.0},
                                                                                 {"us", 1e3},
                                                                                 {"ms", 1e6},
                                                                                 {"s", 1e9},
                                                                                 {"m", 60e9},
                                                                                 {"h", 3600e9},
                                                                                 {"d", 86400e9},
                                                                                 {"w", 604800e9}}};
  for (const auto& [unit, ns_per_unit] : kUnits) {
    if (text == unit) {
      const double ns = sign * value * ns_per_unit;
      // Keep far below the 292-year range of 64-bit nanoseconds.
      if (ns > 1e18 || ns < -1e18) return std::nullopt;
      return nanoseconds(static_cast<std::int64_t>(ns));
    }
  }
  return std::nullopt;
}

// An empty text is an open bound (nothing in `expr`).
std::optional<std::optional<TimeExpr>> parse_expr(std::string_view text) {
  if (text.empty()) {
    return std::optional<TimeExpr>();
  }
  if (text.starts_with("now(") && text.ends_with(")")) {
    const std::string_view inner = text.substr(4, text.size() - 5);
    TimeExpr expr{.relative = true};
    if (!inner.empty()) {
      const auto offset = parse_duration(inner);
      if (!offset) return std::nullopt;
      expr.offset = *offset;
    }
    return std::optional<TimeExpr>(expr);
  }
  const auto instant = parse_rfc3339(text);
  if (!instant) return std::nullopt;
  return std::optional<TimeExpr>(TimeExpr{.instant = *instant});
}

}  // namespace

QResult<TimeRange> TimeRange::from_str(std::string_view text) {
  const auto fail = [&](std::string_view cause) -> QResult<TimeRange> {
    return std::unexpected(QERR("Invalid time range `{}`: {}", text, cause));
  };
  if (text.size() < 4) {
    return fail("expected [start..end]");
  }
  const char open = text.front();
  const char close = text.back();
  if ((open != '[' && open != ']') || (close != '[' && close != ']')) {
    return fail("expected [start..end]");
  }
  const std::string_view inner = text.substr(1, text.size() - 2);
  const auto dots = inner.find("..");
  if (dots == std::string_view::npos) {
    return fail("expected `..` between the bounds");
  }
  const auto start = parse_expr(inner.substr(0, dots));
  if (!start) {
    return fail("the start is neither an RFC 3339 time nor now(duration)");
  }
  const auto end = parse_expr(inner.substr(dots + 2));
  if (!end) {
    return fail("the end is neither an RFC 3339 time nor now(duration)");
  }
  TimeRange range;
  if (*start) {
    range.start = TimeBound{open == '[' ? TimeBound::Kind::Inclusive : TimeBound::Kind::Exclusive, **start};
  }
  if (*end) {
    range.end = TimeBound{close == ']' ? TimeBound::Kind::Inclusive : TimeBound::Kind::Exclusive, **end};
  }
  return range;
}

bool TimeRange::contains(SystemTime t, SystemTime now) const {
  switch (start.kind) {
    case TimeBound::Kind::Inclusive:
      if (t < start.expr.resolve(now)) return false;
      break;
    case TimeBound::Kind::Exclusive:
      if (t <= start.expr.resolve(now)) return false;
      break;
    case TimeBound::Kind::Unbounded:
      break;
  }
  switch (end.kind) {
    case TimeBound::Kind::Inclusive:
      return t <= end.expr.resolve(now);
    case TimeBound::Kind::Exclusive:
      return t < end.expr.resolve(now);
    case TimeBound::Kind::Unbounded:
      break;
  }
  return true;
}

std::optional<QResult<TimeRange>> time_range(const Parameters& params) {
  const auto value = params.get(kTimeParameter);
  if (!value) {
    return std::nullopt;
  }
  return TimeRange::from_str(*value);
}

}  // namespace qurel::protocol
