#include <qurel/config/connection_retry.hpp>
#include <qurel/config/defaults.hpp>
#include <qurel/config/mode_dependent.hpp>
#include <qurel/config/numbers.hpp>
#include <qurel/config/record.hpp>
#include <qurel/config/sections/connect_listen.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/result/error.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace qurel::config {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t count_digits(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i - from;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "true" or "false", nothing else.
std::optional<bool> parse_flag(std::string_view s) {
  if (s == "true") return true;
  if (s == "false") return false;
  return std::nullopt;
}

// An optional sign and at least one digit, within the signed 64-bit range.
std::optional<std::int64_t> parse_period(std::string_view s) {
  std::string_view body = s;
  const bool negative = !body.empty() && body.front() == '-';
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body.empty() || count_digits(body, 0) != body.size()) return std::nullopt;
  // Parse with the sign so that the minimum of the range still fits.
  const std::string_view text = negative ? s : body;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// A decimal float ("1.5", "-.5", "5.", "1e1"), or inf, infinity or nan in any case, each
// after an optional sign. A value beyond the double range gives an infinity.
std::optional<double> parse_factor(std::string_view s) {
  std::string_view body = s;
  const bool negative = !body.empty() && body.front() == '-';
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignore_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  const std::size_t whole = count_digits(body, i);
  i += whole;
  std::size_t fraction = 0;
  if (i < body.size() && body[i] == '.') {
    fraction = count_digits(body, i + 1);
    i += 1 + fraction;
  }
  if (whole + fraction == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    const std::size_t exponent = count_digits(body, j);
    if (exponent == 0) return std::nullopt;
    i = j + exponent;
  }
  if (i != body.size()) return std::nullopt;
  auto v = to_f64(body);  // the grammar above is a subset of what it reads
  if (!v) {
    if (v.error() == kErrTooLarge) return sign * std::numeric_limits<double>::infinity();
    return std::nullopt;
  }
  return sign * *v;
}

void warn_invalid(std::string_view value) {
  const QError error(fmt::format("Failed to read configuration: {} is not a valid value", value));
  QLOG(warn, "qurel_config", "{}", error.to_string());
}

// Replaces `field` with the parsed value of `key` when the endpoint's config part holds it.
template <class T, class Parse>
void apply_override(const protocol::Parameters& config, std::string_view key, Parse parse, T& field) {
  const std::optional<std::string_view> text = config.get(key);
  if (!text) return;
  if (std::optional<T> v = parse(*text)) {
    field = *v;
  } else {
    warn_invalid(*text);
  }
}

template <class T>
T resolve(const std::optional<ModeDependentValue<T>>& retry, const std::optional<ModeDependentValue<T>>& defaults,
          WhatAmI mode) {
  if (std::optional<T> v = for_mode(retry, mode)) return *v;
  std::optional<T> fallback = for_mode(defaults, mode);
  QUREL_ASSERT(fallback.has_value(), "the default retry record has a value for every mode");
  return *fallback;
}

}  // namespace

const RecordDesc<ConnectionRetryModeDependentConf>& ConnectionRetryModeDependentConf::record_desc() {
  using Self = ConnectionRetryModeDependentConf;
  static const RecordDesc<Self>& d = never_destroyed(std::move(
      RecordDesc<Self>("ConnectionRetryModeDependentConf", Defaults::no, UnknownKeys::skip)
          .field<&Self::period_init_ms, codec::Optional<codec::ModeDependentI64>>("period_init_ms")
          .field<&Self::period_max_ms, codec::Optional<codec::ModeDependentI64>>("period_max_ms")
          .field<&Self::period_increase_factor, codec::Optional<codec::ModeDependentF64>>("period_increase_factor")));
  return d;
}

const ConnectionRetryModeDependentConf& default_retry_conf() {
  // Never destroyed: the runtime's threads may still read it while the exit destroys statics.
  static const auto& conf = *new ConnectionRetryModeDependentConf{
      .period_init_ms = ModeDependentValue<std::int64_t>(Unique<std::int64_t>{defaults::kRetryPeriodInitMs}),
      .period_max_ms = ModeDependentValue<std::int64_t>(Unique<std::int64_t>{defaults::kRetryPeriodMaxMs}),
      .period_increase_factor = ModeDependentValue<double>(Unique<double>{defaults::kRetryPeriodIncreaseFactor}),
  };
  return conf;
}

ConnectionRetryConf ConnectionRetryConf::make(WhatAmI mode, bool exit_on_failure,
                                              const ConnectionRetryModeDependentConf& retry,
                                              const ConnectionRetryModeDependentConf& defaults) {
  if (mode != WhatAmI::Router && mode != WhatAmI::Peer) mode = WhatAmI::Client;
  return ConnectionRetryConf{
      .exit_on_failure = exit_on_failure,
      .period_init_ms = resolve(retry.period_init_ms, defaults.period_init_ms, mode),
      .period_max_ms = resolve(retry.period_max_ms, defaults.period_max_ms, mode),
      .period_increase_factor = resolve(retry.period_increase_factor, defaults.period_increase_factor, mode),
  };
}

std::int64_t ConnectionRetryConf::next_period_ms(std::int64_t current_ms) const {
  const auto next = saturating_cast<std::int64_t>(static_cast<double>(current_ms) * period_increase_factor);
  if (period_max_ms > 0 && next >= period_max_ms) return period_max_ms;
  return next;
}

ConnectionRetryConf get_retry_config(std::optional<WhatAmI> mode_setting, const ConnectConfig& connect,
                                     const ListenConfig& listen, const protocol::EndPoint* endpoint, bool is_listen) {
  const WhatAmI mode = mode_setting.value_or(defaults::kUnsetMode);
  const std::optional<ModeDependentValue<bool>>& exit_setting =
      is_listen ? listen.exit_on_failure : connect.exit_on_failure;
  const std::optional<ConnectionRetryModeDependentConf>& retry_setting = is_listen ? listen.retry : connect.retry;

  const bool exit_default =
      is_listen ? defaults::kListenExitOnFailure.get(mode) : defaults::kConnectExitOnFailure.get(mode);
  const bool exit_on_failure = for_mode(exit_setting, mode).value_or(exit_default);
  const ConnectionRetryModeDependentConf& retry = retry_setting ? *retry_setting : default_retry_conf();
  ConnectionRetryConf conf = ConnectionRetryConf::make(mode, exit_on_failure, retry, default_retry_conf());
  if (endpoint == nullptr) return conf;

  const protocol::Parameters config = endpoint->config();
  apply_override(config, "exit_on_failure", parse_flag, conf.exit_on_failure);
  apply_override(config, "retry_period_init_ms", parse_period, conf.period_init_ms);
  apply_override(config, "retry_period_max_ms", parse_period, conf.period_max_ms);
  apply_override(config, "retry_period_increase_factor", parse_factor, conf.period_increase_factor);
  return conf;
}

}  // namespace qurel::config

std::string fmt::formatter<qurel::config::ConnectionRetryConf>::debug_text(const qurel::config::ConnectionRetryConf& c) {
  return fmt::format(
      "ConnectionRetryConf {{ exit_on_failure: {}, period_init_ms: {}, period_max_ms: {}, period_increase_factor: {} }}",
      c.exit_on_failure, c.period_init_ms, c.period_max_ms, qurel::config::format_float(c.period_increase_factor));
}
