#include <velko/robot_io/ros_control.hpp>

#include <velko/robot_io/internal/control_drop.hpp>
#include <velko/robot_io/internal/drop_window.hpp>

#include <velko/media_wire/big_endian.hpp>
#include <velko/rt/runtime.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/log/log.hpp>
#include <qurel/protocol/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace velko::robot_io::ros_control {

namespace detail::ros_control {

constexpr const char* kTarget = "velko_network::ros_control";

using Clock = std::chrono::steady_clock;

// One length-prefixed name at `at` of `in`: the name and the offset after it.
std::optional<std::pair<std::string_view, std::size_t>> read_name(std::span<const std::uint8_t> in, std::size_t at) {
  if (in.size() - at < 4) return std::nullopt;
  const std::uint32_t length = media_wire::read_be<std::uint32_t>(std::as_bytes(in.subspan(at, 4)));
  at += 4;
  if (length == 0 || length > kMaxEnvelopeNameBytes || in.size() - at < length) return std::nullopt;
  const auto name = in.subspan(at, length);
  if (!qurel::protocol::is_valid_utf8(name)) return std::nullopt;
  return std::pair{std::string_view(reinterpret_cast<const char*>(name.data()), name.size()), at + length};
}

struct ChannelTask {
  qurel::Session fabric;
  qurel::Session ros;
  std::string key;
  GateHandle gate;
  std::shared_ptr<const std::vector<std::string>> allowed;
  std::optional<core::E2eCipher> cipher;

  qurel::asio::awaitable<void> run() {
    auto subscriber = fabric.declare_subscriber(qurel::KeyExpr::try_from(key)).wait();
    if (!subscriber) {
      QLOG(warn, kTarget, "[ros-control] failed to subscribe to {}: {}", key, subscriber.error().to_string());
      co_return;
    }
    QLOG(info, kTarget, "[ros-control] fanning out {} → local ROS graph", key);
    const Clock::time_point started = Clock::now();
    robot_io::detail::DropWindow stale(std::chrono::seconds(1), started);
    robot_io::detail::DropWindow gated(std::chrono::seconds(1), started);
    robot_io::detail::DropWindow non_envelope(std::chrono::seconds(5), started);
    std::map<std::string, qurel::Publisher, std::less<>> publishers;
    std::set<std::string, std::less<>> refused;
    const qurel::FifoChannelHandler<qurel::Sample> samples = *subscriber->handler();
    for (;;) {
      auto sample = co_await samples.recv_async();
      if (!sample) break;  // the session closed
      switch (robot_io::detail::control_drop(*sample, gate)) {
        case robot_io::detail::ControlDrop::stale:
          if (auto count = stale.on_drop(Clock::now())) {
            QLOG(info, kTarget, "[ros-control] {} rejected {} old control msgs in last 1s", key, *count);
          }
          continue;
        case robot_io::detail::ControlDrop::gated:
          if (auto count = gated.on_drop(Clock::now())) {
            QLOG(info, kTarget, "[ros-control] {} gated {} msgs in last 1s (stale operator video)", key, *count);
          }
          continue;
        case robot_io::detail::ControlDrop::none:
          break;
      }
      const auto contiguous = sample->payload.to_bytes();
      std::span<const std::uint8_t> payload = contiguous.bytes();
      std::vector<std::uint8_t> opened;
      if (cipher) {
        auto plain = cipher->open(sample->key_expr.as_str(), payload);
        if (!plain) {
          QLOG(warn, kTarget, "[ros-control] {}: e2e authentication failed: {}", key, plain.error().to_string());
          continue;
        }
        opened = std::move(*plain);
        payload = opened;
      }
      const std::optional<TopicEnvelope> envelope = parse_topic_envelope(payload);
      if (!envelope) {
        if (auto count = non_envelope.on_drop(Clock::now())) {
          QLOG(debug, kTarget, "[ros-control] {}: {} non-envelope payload(s) skipped", key, *count);
        }
        continue;
      }
      if (!allowed->empty() && std::find(allowed->begin(), allowed->end(), envelope->topic) == allowed->end()) {
        if (refused.insert(std::string(envelope->topic)).second) {
          QLOG(warn, kTarget, "[ros-control] {}: topic {} not in ros.control_topics — dropping", key, envelope->topic);
        }
        continue;
      }
      const std::string_view target = ros_key(envelope->topic);
      if (target.empty()) continue;
      auto publisher = publishers.find(target);
      if (publisher == publishers.end()) {
        auto declared = ros.declare_publisher(qurel::KeyExpr::try_from(target)).wait();
        if (!declared) {
          QLOG(warn, kTarget, "[ros-control] failed to declare bridge publisher for {}: {}", target,
               declared.error().to_string());
          continue;
        }
        QLOG(info, kTarget, "[ros-control] {}: publishing {} ({}) to local ROS", key, envelope->topic, envelope->type);
        publisher = publishers.emplace(std::string(target), std::move(*declared)).first;
      }
      std::vector<std::uint8_t> message(envelope->message.begin(), envelope->message.end());
      if (auto put = publisher->second.put(qurel::QBytes(std::move(message))).wait(); !put) {
        QLOG(warn, kTarget, "[ros-control] put to {} failed: {}", target, put.error().to_string());
      }
    }
  }
};

}  // namespace detail::ros_control

std::optional<TopicEnvelope> parse_topic_envelope(std::span<const std::uint8_t> payload) {
  const auto topic = detail::ros_control::read_name(payload, 0);
  if (!topic) return std::nullopt;
  const auto type = detail::ros_control::read_name(payload, topic->second);
  if (!type) return std::nullopt;
  return TopicEnvelope{.topic = topic->first, .type = type->first, .message = payload.subspan(type->second)};
}

std::string_view ros_key(std::string_view topic) {
  const std::size_t first = topic.find_first_not_of('/');
  return first == std::string_view::npos ? std::string_view() : topic.substr(first);
}

std::vector<qurel::runtime::TaskHandle<void>> spawn_owned(qurel::Session fabric, qurel::Session ros,
                                                          std::string_view prefix,
                                                          const std::vector<std::string>& channels, GateHandle gate,
                                                          std::vector<std::string> control_topics,
                                                          std::optional<core::E2eCipher> cipher) {
  // Kept as the documented default, but a robot should not run it unnoticed.
  if (control_topics.empty() && !channels.empty()) {
    QLOG(warn, detail::ros_control::kTarget,
         "[ros-control] ros.control_topics is empty: every ROS topic an operator names is forwarded; list the "
         "allowed topics in ros.control_topics to restrict it");
  }
  auto allowed = std::make_shared<const std::vector<std::string>>(std::move(control_topics));
  std::vector<qurel::runtime::TaskHandle<void>> tasks;
  tasks.reserve(channels.size());
  for (const std::string& channel : channels) {
    auto task = std::make_unique<detail::ros_control::ChannelTask>(detail::ros_control::ChannelTask{
        .fabric = fabric,
        .ros = ros,
        .key = fmt::format("{}/{}", prefix, channel),
        .gate = gate,
        .allowed = allowed,
        .cipher = cipher,
    });
    tasks.push_back(rt::spawn([](std::unique_ptr<detail::ros_control::ChannelTask> owned) -> qurel::asio::awaitable<void> {
      co_await owned->run();
    }(std::move(task))));
  }
  return tasks;
}

}  // namespace velko::robot_io::ros_control
