// The retry policy of one listen or connect endpoint. ConnectionRetryModeDependentConf is
// the "retry" record of the connect and listen sections (each period given once or per
// mode); ConnectionRetryConf is the policy resolved for one node mode and one endpoint by
// get_retry_config, from built-in values, the section, and the endpoint's own "#" settings.
// Thread safety: plain values and pure functions (warnings go to the "qurel_config" log).
#pragma once

#include <qurel/config/mode_dependent_value.hpp>
#include <qurel/config/record_fwd.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/whatami.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace qurel::config {

// Unknown keys are skipped when it is read; an array needs all three positions.
struct ConnectionRetryModeDependentConf {
  std::optional<ModeDependentValue<std::int64_t>> period_init_ms;
  std::optional<ModeDependentValue<std::int64_t>> period_max_ms;
  std::optional<ModeDependentValue<double>> period_increase_factor;

  bool operator==(const ConnectionRetryModeDependentConf&) const = default;
  static const RecordDesc<ConnectionRetryModeDependentConf>& record_desc();
};

struct ConnectionRetryConf {
  // True: the node's start waits for this endpoint and fails if it cannot be opened.
  bool exit_on_failure = false;
  // Wait before the first retry; 0: a single attempt; negative: every wait unbounded.
  std::int64_t period_init_ms = 0;
  // Upper bound of a wait when positive; 0 or negative: no bound.
  std::int64_t period_max_ms = 0;
  // Applied to the wait after each failed attempt.
  double period_increase_factor = 0;

  // Each period from `retry` for `mode` when it has one, else from `defaults` (which must
  // have a value for `mode` in every key). Modes other than router and peer count as client.
  // Nothing is bounded or refused: zero, negative and NaN values pass unchanged.
  static ConnectionRetryConf make(WhatAmI mode, bool exit_on_failure, const ConnectionRetryModeDependentConf& retry,
                                  const ConnectionRetryModeDependentConf& defaults);

  // The wait after `current_ms`: current times the factor, cut toward zero (saturating;
  // NaN gives 0), replaced by period_max_ms when that is positive and the product reaches it.
  std::int64_t next_period_ms(std::int64_t current_ms) const;

  bool operator==(const ConnectionRetryConf&) const = default;
};

// The built-in retry record: 1000, 4000 and 2.0 for every mode.
const ConnectionRetryModeDependentConf& default_retry_conf();

struct ConnectConfig;
struct ListenConfig;

// The policy of one endpoint: `mode` unset counts as peer; `is_listen` picks the listen
// section (else connect). Overrides in the endpoint's "#" part ("exit_on_failure",
// "retry_period_init_ms", "retry_period_max_ms", "retry_period_increase_factor") apply one
// by one; a value that does not parse keeps the field and logs a warning. Never fails.
ConnectionRetryConf get_retry_config(std::optional<WhatAmI> mode, const ConnectConfig& connect,
                                     const ListenConfig& listen, const protocol::EndPoint* endpoint, bool is_listen);

}  // namespace qurel::config

// ConnectionRetryConf { exit_on_failure: false, period_init_ms: 1000, period_max_ms: 4000,
// period_increase_factor: 2.0 }
template <>
struct fmt::formatter<qurel::config::ConnectionRetryConf> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::config::ConnectionRetryConf& c, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(debug_text(c), ctx);
  }
  static std::string debug_text(const qurel::config::ConnectionRetryConf& c);
};
