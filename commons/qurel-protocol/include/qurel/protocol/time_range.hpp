// TimeRange: the time window a selector's "_time" parameter asks for. Text form:
//   ("[" | "]") [bound] ".." [bound] ("]" | "[")
// "[" opening and "]" closing include the bound; "]" opening and "[" closing exclude it; an
// empty bound is open. A bound is an RFC 3339 instant ("2024-05-01T10:00:00.5Z",
// "2024-05-01T12:00:00+02:00") or "now(" [signed duration] ")", a duration being a decimal
// number with a unit among ns, us, ms, s, m, h, d, w ("now(-1.5h)").
// Thread safety: plain value types.
#pragma once

#include <qurel/protocol/parameters.hpp>
#include <qurel/result/result.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace qurel::protocol {

using SystemTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct TimeExpr {
  // A fixed instant, or now() plus `offset` when `relative` is set.
  bool relative = false;
  SystemTime instant{};
  std::chrono::nanoseconds offset{0};

  SystemTime resolve(SystemTime now) const { return relative ? now + offset : instant; }
};

struct TimeBound {
  enum class Kind : std::uint8_t { Unbounded, Inclusive, Exclusive };
  Kind kind = Kind::Unbounded;
  TimeExpr expr;
};

struct TimeRange {
  TimeBound start;
  TimeBound end;

  // Errors: "Invalid time range `{text}`: {cause}".
  static QResult<TimeRange> from_str(std::string_view text);

  // Whether `t` lies in the range, relative bounds taken from `now`.
  bool contains(SystemTime t, SystemTime now) const;
};

inline constexpr std::string_view kTimeParameter = "_time";

// Nothing when `params` has no "_time" entry; else its parsed TimeRange or the parse error.
std::optional<QResult<TimeRange>> time_range(const Parameters& params);

}  // namespace qurel::protocol
