#include <velko/network/incident_windows.hpp>

#include <velko/network/brain_crypto.hpp>

#include <velko/core/json_write.hpp>
#include <velko/core/strict_json.hpp>

#include <qurel/api/key_expr.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/asio/asio.hpp>
#include <qurel/log/log.hpp>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <utility>

namespace velko::network::frame_telemetry {

namespace detail::incident_windows {

constexpr std::string_view kLog = "velko_network::frame_telemetry";

std::string trigger_key(const IncidentTrigger& t) {
  return fmt::format("{}:{}:{}:{}", t.session_id, t.track, t.incident_id, t.phase);
}

// Whether a record stamped `fabric_us` and `wall` (ms) lies in the window: by fabric time when
// the window and the record have it and the trigger's clock is valid, else by the wall clock.
bool in_window(const WindowBounds& b, const IncidentTrigger& t, const std::optional<std::uint64_t>& fabric_us,
               double wall) {
  if (b.fabric_start_us && b.fabric_end_us && fabric_us && t.clock_valid) {
    const auto at = static_cast<double>(*fabric_us);
    return *b.fabric_start_us <= at && at <= *b.fabric_end_us;
  }
  return b.wall_start_ms <= wall && wall <= b.wall_end_ms;
}

const char* window_clock(const IncidentTrigger& t, const std::optional<std::uint64_t>& fabric_us) {
  return fabric_us && t.clock_valid ? "fabric" : "wall_fallback";
}

// Ends the count of a live window however its task ends, abort included.
struct LiveWindow {
  explicit LiveWindow(std::shared_ptr<std::atomic<std::size_t>> live) : live_(std::move(live)) {}
  LiveWindow(const LiveWindow&) = delete;
  LiveWindow& operator=(const LiveWindow&) = delete;
  ~LiveWindow() { live_->fetch_sub(1, std::memory_order_relaxed); }
  std::shared_ptr<std::atomic<std::size_t>> live_;
};

boost::asio::awaitable<void> counted_window(std::shared_ptr<std::atomic<std::size_t>> live,
                                            boost::asio::awaitable<void> window) {
  const LiveWindow counted(std::move(live));
  co_await std::move(window);
}

void put(const qurel::Session& session, const std::string& key, std::vector<std::uint8_t> payload) {
  // A failed put (an empty track leaves a key that is no key expression) is not retried.
  (void)session.put(qurel::KeyExpr::try_from(key), qurel::QBytes(std::move(payload))).wait();
}

boost::asio::awaitable<void> repeat_put(qurel::Session session, std::string key, std::vector<std::uint8_t> payload) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, REPEAT_AFTER);
  co_await timer.async_wait(boost::asio::use_awaitable);
  put(session, key, std::move(payload));
}

boost::asio::awaitable<void> collector_task(qurel::Session session, std::string org, std::string robot) {
  const std::string key = fmt::format("velko/{}/{}/stats/incident_trigger/*", org, robot);
  qurel::QResult<qurel::Subscriber> subscriber = session.declare_subscriber(qurel::KeyExpr::try_from(key)).wait();
  if (!subscriber || !subscriber->handler()) {
    QLOG(warn, kLog, "[frame-telemetry] unable to subscribe to {}", key);
    co_return;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto live = std::make_shared<std::atomic<std::size_t>>(0);
  IncidentCollector collector;
  const qurel::FifoChannelHandler<qurel::Sample> samples = *subscriber->handler();
  for (;;) {
    // The only error is the channel closed: the session closed.
    qurel::QResult<qurel::Sample> sample = co_await samples.recv_async();
    if (!sample) co_return;
    const qurel::buffers::ContiguousBytes payload = sample->payload.to_bytes();
    const std::span<const std::uint8_t> bytes = payload.bytes();
    auto trigger = read_incident_trigger(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!trigger) continue;
    const IncidentCollector::Outcome outcome = collector.decide(*trigger, live->load(std::memory_order_relaxed));
    if (outcome.decision == IncidentCollector::Decision::too_many) {
      if (outcome.warn) {
        QLOG(warn, kLog, "[frame-telemetry] too many incident windows in flight; trigger {} dropped",
             trigger_key(*trigger));
      }
      continue;
    }
    if (outcome.decision != IncidentCollector::Decision::answer) continue;
    live->fetch_add(1, std::memory_order_relaxed);
    core::spawn_logged(executor, counted_window(live, publish_window(session, org, robot, std::move(*trigger))));
  }
}

}  // namespace detail::incident_windows

using namespace detail::incident_windows;

std::expected<IncidentTrigger, qurel::config::ReadError> read_incident_trigger(std::string_view text) {
  auto value = core::json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  namespace json = core::json;
  IncidentTrigger out;
  std::optional<bool> clock_valid;
  std::optional<std::uint64_t> pre_ms;
  std::optional<std::uint64_t> post_ms;
  if (auto error = json::read_object(
          *value, "IncidentTrigger",
          {json::required("incident_id", out.incident_id), json::required("session_id", out.session_id),
           json::required("track", out.track), json::required("phase", out.phase),
           json::required("stall_start_epoch_ms", out.stall_start_epoch_ms),
           json::optional("stall_end_epoch_ms", out.stall_end_epoch_ms),
           json::optional("stall_start_wall_epoch_ms", out.stall_start_wall_epoch_ms),
           json::optional("stall_end_wall_epoch_ms", out.stall_end_wall_epoch_ms),
           json::optional("stall_start_fabric_us", out.stall_start_fabric_us),
           json::optional("stall_end_fabric_us", out.stall_end_fabric_us), json::optional("clock_valid", clock_valid),
           json::optional("pre_ms", pre_ms), json::optional("post_ms", post_ms)})) {
    return std::unexpected(std::move(*error));
  }
  out.clock_valid = clock_valid.value_or(false);
  out.pre_ms = pre_ms.value_or(5000);
  out.post_ms = post_ms.value_or(5000);
  return out;
}

IncidentCollector::Outcome IncidentCollector::decide(const IncidentTrigger& trigger, std::size_t live_windows) {
  if ((trigger.phase != "start" && trigger.phase != "close") || trigger.session_id.empty()) return {};
  std::string key = trigger_key(trigger);
  if (remembered_.contains(key)) return {};
  if (live_windows >= MAX_LIVE_WINDOWS) {
    const bool first = !warned_;
    warned_ = true;
    return {Decision::too_many, first};
  }
  warned_ = false;
  remembered_.insert(key);
  order_.push_back(std::move(key));
  while (order_.size() > REMEMBERED_TRIGGERS) {
    remembered_.erase(order_.front());
    order_.pop_front();
  }
  return {Decision::answer, false};
}

WindowBounds window_bounds(const IncidentTrigger& t) {
  const double pre = static_cast<double>(t.pre_ms);
  const double post = static_cast<double>(t.post_ms);
  const double wall_start = t.stall_start_wall_epoch_ms.value_or(t.stall_start_epoch_ms);
  const double wall_end = t.stall_end_wall_epoch_ms ? *t.stall_end_wall_epoch_ms
                                                    : t.stall_end_epoch_ms.value_or(wall_start);
  WindowBounds b{.wall_start_ms = wall_start - pre, .wall_end_ms = wall_end + post};
  if (t.stall_start_fabric_us) b.fabric_start_us = *t.stall_start_fabric_us - pre * 1000.0;
  if (const auto end = t.stall_end_fabric_us ? t.stall_end_fabric_us : t.stall_start_fabric_us) {
    b.fabric_end_us = *end + post * 1000.0;
  }
  return b;
}

std::chrono::milliseconds window_wait(const IncidentTrigger& trigger) {
  // Compared before converting: a post_ms beyond the duration's range must not wrap.
  return trigger.post_ms >= static_cast<std::uint64_t>(MAX_WINDOW_WAIT.count())
             ? MAX_WINDOW_WAIT
             : std::chrono::milliseconds(static_cast<std::int64_t>(trigger.post_ms));
}

std::vector<nlohmann::json> select_journeys(const FrameRing& ring, const IncidentTrigger& trigger,
                                            const WindowBounds& bounds) {
  std::vector<nlohmann::json> out;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    RobotFrameJourney journey = ring[i];
    if (journey.track != trigger.track || !in_window(bounds, trigger, journey.fabric_us, journey.wall_epoch_ms)) {
      continue;
    }
    journey.session_id = trigger.session_id;
    journey.incident_id = trigger.incident_id;
    journey.record_id = fmt::format("{}:{}", journey.record_id, trigger.incident_id);
    journey.window_clock = window_clock(trigger, journey.fabric_us);
    to_json(out.emplace_back(), journey);
  }
  return out;
}

std::vector<nlohmann::json> select_states(const NetworkRing& ring, const IncidentTrigger& trigger,
                                          const WindowBounds& bounds) {
  std::vector<nlohmann::json> out;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const network_state::NetworkState& state = ring[i].state;
    const auto wall = static_cast<double>(state.timestamp_ms);
    if (!in_window(bounds, trigger, state.fabric_us, wall)) continue;
    nlohmann::json record;
    network_state::to_json(record, state);
    if (!record.is_object()) continue;
    record["record_type"] = "network_sample";
    record["record_id"] =
        fmt::format("robot-network-{}-{}:{}", state.timestamp_ms, state.sequence_number, trigger.incident_id);
    record["session_id"] = trigger.session_id;
    record["incident_id"] = trigger.incident_id;
    record["component"] = "robot";
    record["track"] = trigger.track;
    record["epoch_ms"] = state.fabric_us ? static_cast<double>(*state.fabric_us) / 1000.0 : wall;
    record["wall_epoch_ms"] = wall;
    record["window_clock"] = window_clock(trigger, state.fabric_us);
    out.push_back(std::move(record));
  }
  return out;
}

std::vector<std::size_t> part_lengths(std::span<const std::size_t> record_bytes) {
  std::vector<std::size_t> parts;
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (const std::size_t size : record_bytes) {
    if (count > 0 && bytes + size > PART_RECORD_BYTES) {
      parts.push_back(count);
      count = 0;
      bytes = 0;
    }
    ++count;
    bytes += size;
  }
  if (count > 0) parts.push_back(count);
  return parts;
}

nlohmann::json bundle_part(const IncidentTrigger& trigger, std::size_t index, std::size_t count,
                           std::span<const nlohmann::json> records) {
  nlohmann::json part = nlohmann::json::object();
  part["schema_version"] = 1;
  part["bundle_id"] = fmt::format("robot-{}-{}", trigger.incident_id, trigger.phase);
  part["part_index"] = index;
  part["part_count"] = count;
  part["session_id"] = trigger.session_id;
  part["records"] = nlohmann::json::array();
  for (const nlohmann::json& record : records) part["records"].push_back(record);
  return part;
}

boost::asio::awaitable<void> publish_window(qurel::Session session, std::string org, std::string robot,
                                            IncidentTrigger trigger) {
  const auto executor = co_await boost::asio::this_coro::executor;
  {
    boost::asio::steady_timer timer(executor, window_wait(trigger));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  const WindowBounds bounds = window_bounds(trigger);
  std::vector<nlohmann::json> records;
  // One ring lock at a time; a poisoned ring gives nothing.
  if (auto journeys = ring().try_lock_checked()) records = select_journeys(**journeys, trigger, bounds);
  std::vector<nlohmann::json> states;
  if (auto locked = network_ring().try_lock_checked()) states = select_states(**locked, trigger, bounds);
  std::move(states.begin(), states.end(), std::back_inserter(records));
  if (records.empty()) co_return;

  std::vector<std::size_t> sizes;
  sizes.reserve(records.size());
  for (const nlohmann::json& record : records) {
    const auto text = core::json::write(record);
    sizes.push_back(text ? text->size() : UNWRITABLE_RECORD_BYTES);
  }
  const std::vector<std::size_t> lengths = part_lengths(sizes);
  const std::optional<brain_crypto::PublicKey> recipient = brain_crypto::resolve_seal_pubkey();
  const std::string key = fmt::format("velko/{}/{}/stats/causal/robot/{}", org, robot, trigger.track);
  std::size_t first = 0;
  for (std::size_t index = 0; index < lengths.size(); ++index) {
    const std::span<const nlohmann::json> part_records(records.data() + first, lengths[index]);
    first += lengths[index];
    const auto text = core::json::write(bundle_part(trigger, index, lengths.size(), part_records));
    if (!text) continue;
    std::vector<std::uint8_t> payload;
    if (recipient) {
      auto sealed =
          brain_crypto::seal(*recipient, std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
      if (!sealed) continue;  // never sent in the clear
      payload = std::move(*sealed);
    } else {
      payload.assign(text->begin(), text->end());
    }
    put(session, key, payload);
    core::spawn_logged(executor, repeat_put(session, key, std::move(payload)));
  }
}

core::SpawnHandle spawn_collector(const boost::asio::any_io_executor& executor, const qurel::Session& session,
                                  std::string org, std::string robot) {
  return core::spawn_logged(executor, collector_task(session, std::move(org), std::move(robot)));
}

}  // namespace velko::network::frame_telemetry
