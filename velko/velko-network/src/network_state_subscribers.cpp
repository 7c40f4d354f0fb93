#include <velko/network/network_state_subscribers.hpp>

#include <nlohmann/json.hpp>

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

// Any number member as an f32, else 0.
float number(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_number() ? static_cast<float>(it->get<double>()) : 0.0f;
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

}  // namespace detail::subscribers

using namespace detail::subscribers;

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
