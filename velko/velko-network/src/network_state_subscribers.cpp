#include <velko/network/network_state_subscribers.hpp>

#include "arith.hpp"

#include <velko/media_wire/big_endian.hpp>

#include <qurel/api/key_expr.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/subscriber.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace velko::network::network_state {

namespace detail::subscribers {

// The value of a non-negative integer (not a fraction, even a whole one).
std::optional<std::uint64_t> non_negative(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

// A non-negative integer member, else 0.
std::uint64_t counter(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return 0;
  const auto it = object.find(name);
  return it == object.end() ? 0 : non_negative(*it).value_or(0);
}

// A JSON number as an f32: one beyond the f32 range becomes an infinity (converting it would
// be undefined behaviour), which the record then writes as null.
float f32_of(const nlohmann::json& value) { return f32_saturating(value.get<double>()); }

// Any number member as an f32, else 0.
float number(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_number() ? f32_of(*it) : 0.0f;
}

// (length, count) of an array that starts with two non-negative integers, in their low 16 and
// 32 bits.
std::optional<std::pair<std::uint16_t, std::uint32_t>> hist_pair(const nlohmann::json& element) {
  if (!element.is_array() || element.size() < 2) return std::nullopt;
  const auto length = non_negative(element[0]);
  const auto count = non_negative(element[1]);
  if (!length || !count) return std::nullopt;
  return std::pair{static_cast<std::uint16_t>(*length), static_cast<std::uint32_t>(*count)};
}

constexpr std::size_t kTwccHeader = 10;
constexpr std::size_t kTwccEntry = 12;

// The signed 32-bit little-endian value at the front of `at` (4 bytes, checked by the caller).
std::int32_t read_le_i32(std::span<const std::uint8_t> at) {
  const std::uint32_t raw = static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
                            static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
  return static_cast<std::int32_t>(raw);
}

// A JSON document, or nothing for bytes that are not one (the sample is dropped).
std::optional<nlohmann::json> parse_json(std::span<const std::uint8_t> bytes) {
  nlohmann::json value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The fourth chunk of a key (the one "*" matched under velko/{org}/{robot}/), or "".
std::string_view fourth_chunk(std::string_view key) {
  for (int skip = 0; skip < 3; ++skip) {
    const std::size_t slash = key.find('/');
    if (slash == std::string_view::npos) return {};
    key.remove_prefix(slash + 1);
  }
  return key.substr(0, key.find('/'));
}

enum class Report { Arq, Twcc, EndToEnd };

void handle(Report kind, const qurel::Sample& sample, NetworkSignals& into) {
  // One view of the payload: borrowed when it is one slice.
  const qurel::buffers::ContiguousBytes payload = sample.payload.to_bytes();
  const std::span<const std::uint8_t> bytes = payload.bytes();
  const Instant now = std::chrono::steady_clock::now();
  switch (kind) {
    case Report::Arq:
      if (const auto report = parse_json(bytes)) {
        into.record_arq_report_at(fourth_chunk(sample.key_expr.as_str()), *report, now);
      }
      return;
    case Report::Twcc:
      into.record_twcc_report_at(bytes, now);
      return;
    case Report::EndToEnd:
      if (const auto report = parse_json(bytes)) into.record_e2e_report_at(*report, now);
      return;
  }
}

boost::asio::awaitable<void> subscriber_task(qurel::Session session, std::string key, Report kind,
                                             NetworkSignals* into) {
  // A key that is not a key expression, or a subscription that fails, ends this task quietly.
  qurel::QResult<qurel::Subscriber> subscriber = session.declare_subscriber(qurel::KeyExpr::try_from(key)).wait();
  if (!subscriber || !subscriber->handler()) co_return;
  const qurel::FifoChannelHandler<qurel::Sample> samples = *subscriber->handler();
  for (;;) {
    // The only error is the channel closed (the session closed or the subscriber went).
    qurel::QResult<qurel::Sample> sample = co_await samples.recv_async();
    if (!sample) co_return;
    handle(kind, *sample, *into);
  }
}

}  // namespace detail::subscribers

using namespace detail::subscribers;

std::array<core::SpawnHandle, 3> spawn_external_subscribers(const boost::asio::any_io_executor& executor,
                                                            const qurel::Session& session, std::string_view org,
                                                            std::string_view robot, NetworkSignals& into) {
  const auto task = [&](std::string_view suffix, Report kind) {
    return core::spawn_logged(executor,
                              subscriber_task(session, fmt::format("velko/{}/{}/{}", org, robot, suffix), kind, &into));
  };
  return {task("*/stats/arq", Report::Arq), task("stats/cc", Report::Twcc), task("stats/e2e", Report::EndToEnd)};
}

void parse_twcc_jitter(std::span<const std::uint8_t> report, ExternalSignals& s, Instant now) {
  if (report.size() < kTwccHeader) return;
  const std::span<const std::byte> bytes = std::as_bytes(report);
  const auto reference = media_wire::read_be<std::uint64_t>(bytes.subspan(0, 8));
  const auto declared = media_wire::read_be<std::uint16_t>(bytes.subspan(8, 2));
  const std::size_t count = std::min<std::size_t>(declared, (report.size() - kTwccHeader) / kTwccEntry);
  // (sequence number, arrival time) of the whole entries.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> arrivals;
  arrivals.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t at = kTwccHeader + kTwccEntry * k;
    const auto seq = media_wire::read_be<std::uint64_t>(bytes.subspan(at, 8));
    const std::int64_t offset = read_le_i32(report.subspan(at + 8, 4));
    arrivals.emplace_back(seq, reference + static_cast<std::uint64_t>(offset));
  }
  std::sort(arrivals.begin(), arrivals.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [seq, arrival] : arrivals) {
    if (s.twcc_last_arrival_us) {
      const auto gap = static_cast<std::int64_t>(arrival - *s.twcc_last_arrival_us);
      if (gap < 0 || gap >= 1'000'000) {
        s.twcc_last_delta_us.reset();
      } else {
        if (s.twcc_last_delta_us) {
          // Both gaps lie in [0, 1 s): their difference cannot overflow.
          const std::int64_t change = std::abs(gap - *s.twcc_last_delta_us);
          s.twcc_jitter_ms += (static_cast<float>(change) / 1000.0f - s.twcc_jitter_ms) * 0.0625f;
        }
        s.twcc_last_delta_us = gap;
      }
    }
    s.twcc_last_arrival_us = arrival;
  }
  s.cc_updated_at = now;
}

void apply_e2e_report(const nlohmann::json& report, ExternalSignals& s, Instant now) {
  if (report.is_object()) {
    const auto take = [&report](const char* name, float& into) {
      const auto it = report.find(name);
      if (it != report.end() && it->is_number()) into = f32_of(*it);
    };
    take("g2gMs", s.glass_to_glass_ms);
    take("rttMs", s.e2e_rtt_ms);
    take("realJitterMs", s.real_jitter_ms);
  }
  s.e2e_updated_at = now;
}

ArqStats parse_arq(const nlohmann::json& report) {
  ArqStats out;
  if (!report.is_object()) return out;
  const auto member = [&report](const char* name) -> const nlohmann::json& {
    static const nlohmann::json kNone;
    const auto it = report.find(name);
    return it == report.end() ? kNone : *it;
  };
  const nlohmann::json& confirmed = member("confirmed");
  const nlohmann::json& predicted = member("predicted");
  out.gaps_opened = counter(confirmed, "gaps_opened");
  out.gaps_expired = counter(confirmed, "gaps_expired");
  out.nacks_sent = counter(confirmed, "nacks_sent");
  out.repairs_received = counter(confirmed, "repairs_received");
  out.rlnc_presumed_recoverable = counter(predicted, "rlnc_recovered_gaps");
  out.rlnc_presumed_but_expired = counter(predicted, "rlnc_presumed_but_expired");

  const nlohmann::json& runs = member("loss_runs");
  if (!runs.is_object()) return out;
  LossRunStats& l = out.loss_runs.emplace();
  // The 16-bit fields keep the low bits of a larger count.
  l.max_run = static_cast<std::uint16_t>(counter(runs, "max_run"));
  l.p95_run = static_cast<std::uint16_t>(counter(runs, "p95_run"));
  l.p50_run = static_cast<std::uint16_t>(counter(runs, "p50_run"));
  l.mean_run = number(runs, "mean_run");
  l.mean_good_run = number(runs, "mean_good_run");
  l.runs_observed = counter(runs, "runs_observed");
  if (const auto hist = runs.find("hist"); hist != runs.end() && hist->is_array()) {
    auto& pairs = l.hist.emplace();
    for (const nlohmann::json& element : *hist) {
      if (const auto pair = hist_pair(element)) pairs.push_back(*pair);
    }
  }
  return out;
}

}  // namespace velko::network::network_state
