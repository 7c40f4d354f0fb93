#include <velko/core/internal/rfc3339.hpp>

#include <optional>

namespace velko::core::internal {

namespace detail::rfc3339 {

constexpr std::string_view kShort = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kRange = "input is out of range";

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads fields in turn; the first failure sticks and later reads give 0.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // `n` decimal digits.
  unsigned digits(std::size_t n) {
    if (error_) return 0;
    if (text_.size() < n) return fail(kShort);
    unsigned value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text_[i];
      if (c < '0' || c > '9') return fail(kInvalid);
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    text_.remove_prefix(n);
    return value;
  }

  // One of `choices`: which one.
  char one_of(std::string_view choices) {
    if (error_) return 0;
    if (text_.empty()) return static_cast<char>(fail(kShort));
    const char c = text_.front();
    if (choices.find(c) == std::string_view::npos) return static_cast<char>(fail(kInvalid));
    text_.remove_prefix(1);
    return c;
  }

  // A fraction of a second, when one follows: "." and at least one digit, dropped.
  void fraction() {
    if (error_ || !text_.starts_with('.')) return;
    text_.remove_prefix(1);
    (void)digits(1);
    while (!error_ && !text_.empty() && text_.front() >= '0' && text_.front() <= '9') text_.remove_prefix(1);
  }

  void end() {
    if (!error_ && !text_.empty()) fail("trailing input");
  }

  const std::optional<std::string_view>& error() const { return error_; }

 private:
  unsigned fail(std::string_view why) {
    error_ = why;
    return 0;
  }

  std::string_view text_;
  std::optional<std::string_view> error_;
};

}  // namespace detail::rfc3339

std::expected<std::int64_t, std::string> parse_rfc3339(std::string_view text) {
  using namespace detail::rfc3339;
  Reader in(text);
  const unsigned year = in.digits(4);
  in.one_of("-");
  const unsigned month = in.digits(2);
  in.one_of("-");
  const unsigned day = in.digits(2);
  in.one_of("Tt");
  const unsigned hour = in.digits(2);
  in.one_of(":");
  const unsigned minute = in.digits(2);
  in.one_of(":");
  const unsigned second = in.digits(2);
  in.fraction();
  const char zone = in.one_of("Zz+-");
  unsigned offset_hour = 0;
  unsigned offset_minute = 0;
  if (zone == '+' || zone == '-') {
    offset_hour = in.digits(2);
    in.one_of(":");
    offset_minute = in.digits(2);
  }
  in.end();
  if (in.error()) return std::unexpected(std::string(*in.error()));
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60 || offset_hour > 23 || offset_minute > 59) {
    return std::unexpected(std::string(kRange));
  }
  const std::int64_t offset = (zone == '-' ? -1 : 1) * static_cast<std::int64_t>(offset_hour * 3600 + offset_minute * 60);
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace velko::core::internal
