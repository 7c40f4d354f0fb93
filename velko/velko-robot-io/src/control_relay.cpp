#include <velko/robot_io/control_relay.hpp>

#include <velko/robot_io/internal/control_drop.hpp>
#include <velko/robot_io/internal/drop_window.hpp>

#include <velko/core/control.hpp>
#include <velko/core/time_sync.hpp>
#include <velko/media_wire/big_endian.hpp>
#include <velko/rt/runtime.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/log/log.hpp>
#include <qurel/protocol/priority.hpp>
#include <qurel/sync/mutex.hpp>

#include <fmt/format.h>

namespace velko::robot_io {

namespace detail::control_relay {

constexpr const char* kTarget = "velko_network::control_relay";

using Clock = std::chrono::steady_clock;

qurel::asio::awaitable<void> listen_gate(qurel::Session session, std::string key,
                                         std::shared_ptr<GateState> state,
                                         std::optional<core::E2eCipher> cipher) {
  auto subscriber = session.declare_subscriber(qurel::KeyExpr::try_from(key)).wait();
  if (!subscriber) {
    QLOG(warn, kTarget, "[control-relay] failed to subscribe to {}: {}", key, subscriber.error().to_string());
    co_return;
  }
  QLOG(info, kTarget, "[control-relay] frame-age signal listening on {}", key);
  const qurel::FifoChannelHandler<qurel::Sample> samples = *subscriber->handler();
  for (;;) {
    auto sample = co_await samples.recv_async();
    if (!sample) break;  // the session closed
    const auto payload = sample->payload.to_bytes();
    auto age = robot_io::control_relay::decode_frame_age(key, payload.bytes(), cipher);
    if (!age) {
      QLOG(warn, kTarget, "[control-relay] {} e2e authentication failed: {}", key, age.error());
      continue;
    }
    if (*age) state->record(**age, Clock::now());
  }
}

qurel::asio::awaitable<void> relay(qurel::Session session, std::string input, std::string output, GateHandle gate) {
  auto subscriber = session.declare_subscriber(qurel::KeyExpr::try_from(input)).wait();
  if (!subscriber) {
    QLOG(warn, kTarget, "[control-relay] failed to subscribe to {}: {}", input, subscriber.error().to_string());
    co_return;
  }
  auto publisher = session.declare_publisher(qurel::KeyExpr::try_from(output))
                       .with_priority(qurel::protocol::Priority::RealTime)
                       .wait();
  if (!publisher) {
    QLOG(warn, kTarget, "[control-relay] failed to declare publisher for {}: {}", output,
         publisher.error().to_string());
    co_return;
  }
  const GateSettings& settings = gate.settings();
  QLOG(info, kTarget, "[control-relay] {} → {} (gate.enabled={} max_age={}ms signal_window={}ms)", input, output,
       settings.enabled, settings.max_age_ms, settings.signal_window_ms);
  DropWindow stale(std::chrono::seconds(1), Clock::now());
  DropWindow gated(std::chrono::seconds(1), Clock::now());
  const qurel::FifoChannelHandler<qurel::Sample> samples = *subscriber->handler();
  for (;;) {
    auto sample = co_await samples.recv_async();
    if (!sample) break;  // the session closed
    switch (control_drop(*sample, gate)) {
      case ControlDrop::stale:
        if (auto count = stale.on_drop(Clock::now())) {
          QLOG(info, kTarget, "[control-relay] {} rejected {} old control msgs in last 1s", input, *count);
        }
        continue;
      case ControlDrop::gated:
        if (auto count = gated.on_drop(Clock::now())) {
          QLOG(info, kTarget, "[control-relay] {} gated {} msgs in last 1s (age signal ≥ {}ms)", input, *count,
               settings.max_age_ms);
        }
        continue;
      case ControlDrop::none:
        break;
    }
    if (auto put = publisher->put(std::move(sample->payload)).timestamp(sample->timestamp).wait(); !put) {
      QLOG(warn, kTarget, "[control-relay] {} publish failed: {}", output, put.error().to_string());
    }
  }
  // Leaving undeclares both.
}

}  // namespace detail::control_relay

namespace detail {

ControlDrop control_drop(const qurel::Sample& sample, const GateHandle& gate) {
  if (core::time_sync::synced() && core::control::is_stale_control_sample(sample, core::time_sync::fabric_now_us())) {
    return ControlDrop::stale;
  }
  return gate.is_gated() ? ControlDrop::gated : ControlDrop::none;
}

}  // namespace detail

struct GateState::Guarded {
  qurel::sync::Mutex<Report> report;
};

GateState::GateState() : guarded_(std::make_unique<Guarded>()) {}
GateState::~GateState() = default;

void GateState::record(std::uint32_t age_ms, Clock::time_point now) {
  auto guard = guarded_->report.lock();
  guard->last_signal_at = now;
  guard->age_ms = age_ms;
}

GateState::Report GateState::snapshot() const { return *guarded_->report.lock(); }

bool GateHandle::is_gated(GateState::Clock::time_point now) const {
  if (!settings_.enabled) return false;
  const GateState::Report report = state_->snapshot();
  if (!report.last_signal_at) return false;
  if (now - *report.last_signal_at > std::chrono::milliseconds(settings_.signal_window_ms)) return false;
  return report.age_ms >= settings_.max_age_ms;
}

namespace control_relay {

std::string input_key(std::string_view prefix, std::string_view channel) {
  return fmt::format("{}/{}", prefix, channel);
}

std::string output_key(std::string_view prefix, std::string_view channel) {
  return fmt::format("{}/{}/{}", prefix, "gated", channel);
}

std::string signal_key(std::string_view prefix) { return fmt::format("{}/{}", prefix, "_gate/frame_age"); }

std::pair<GateHandle, qurel::runtime::TaskHandle<void>> spawn_gate_owned(qurel::Session session, std::string prefix,
                                                                          GateSettings settings,
                                                                          std::optional<core::E2eCipher> cipher) {
  auto state = std::make_shared<GateState>();
  auto task = rt::spawn(detail::control_relay::listen_gate(std::move(session), signal_key(prefix), state, std::move(cipher)));
  return {GateHandle(std::move(state), settings), std::move(task)};
}

std::vector<qurel::runtime::TaskHandle<void>> spawn_owned(qurel::Session session, std::string prefix,
                                                          const std::vector<std::string>& channels, GateHandle gate) {
  std::vector<qurel::runtime::TaskHandle<void>> tasks;
  tasks.reserve(channels.size());
  for (const std::string& channel : channels) {
    tasks.push_back(rt::spawn(detail::control_relay::relay(session, input_key(prefix, channel), output_key(prefix, channel), gate)));
  }
  return tasks;
}

std::expected<std::optional<std::uint32_t>, std::string> decode_frame_age(std::string_view topic,
                                                                          std::span<const std::uint8_t> payload,
                                                                          const std::optional<core::E2eCipher>& cipher) {
  std::vector<std::uint8_t> opened;
  if (cipher) {
    auto plain = cipher->open(topic, payload);
    if (!plain) return std::unexpected(plain.error().to_string());
    opened = std::move(*plain);
    payload = opened;
  }
  if (payload.size() < 4) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>(media_wire::read_be<std::uint32_t>(std::as_bytes(payload)));
}

}  // namespace control_relay
}  // namespace velko::robot_io
