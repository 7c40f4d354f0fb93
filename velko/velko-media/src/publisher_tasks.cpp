#include <velko/media/publisher_tasks.hpp>

#include <velko/media_wire/encoder_control.hpp>
#include <velko/network/network_state_signals.hpp>
#include <velko/network/quic_bw.hpp>

#include <qurel/api/sample.hpp>
#include <qurel/links/quic/quic_stats.hpp>
#include <qurel/log/log.hpp>

#include "publisher_start.hpp"

#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velko::media::publisher_tasks {

namespace detail::publisher_tasks {

template <class... Args>
void say(const qurel::log::Target& target, qurel::log::Level level, fmt::format_string<Args...> format,
         Args&&... args) {
  if (target.enabled(level)) target.write(level, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace detail::publisher_tasks

using detail::publisher_tasks::say;
using qurel::log::Level;

HandOff HandOff::begin() {
  HandOff hand_off;
  if (network::frame_telemetry::ENABLED.load(std::memory_order_relaxed)) {
    hand_off.stamp_ = network::frame_telemetry::source_clock_stamp();
    hand_off.at_ = std::chrono::steady_clock::now();
  }
  return hand_off;
}

void HandOff::record(std::string_view key, const network::frame_telemetry::PublishedFrame& frame) const {
  if (!stamp_) return;
  network::frame_telemetry::record_published_frame(key, frame, *stamp_, std::chrono::steady_clock::now() - at_);
}

void EgressWindow::sample() { audit_.sample(qurel::links::stats::snapshot_all()); }

void EgressWindow::report(std::string_view key, bool datagram_mode, bool has_subscribers) {
  const std::uint32_t pressure = audit_.report(key, messages_, bytes_, datagram_mode, has_subscribers);
  network::network_state::record_video_egress_pressure(key, pressure, static_cast<float>(audit_.last_egress_ratio()));
  messages_ = 0;
  bytes_ = 0;
}

PublisherCells::PublisherCells(bool keyframe_requested_at_start)
    : keyframe_requested(std::make_shared<std::atomic<bool>>(keyframe_requested_at_start)),
      presence_kept_(qurel::sync::Watch<bool>::make(false).second),
      codec_kept_(qurel::sync::Watch<std::optional<std::string>>::make(std::nullopt).second) {
  auto [presence_sender, presence_receiver] = qurel::sync::Watch<bool>::make(false);
  presence.watch = std::make_shared<qurel::sync::Watch<bool>::Sender>(std::move(presence_sender));
  presence_kept_ = std::move(presence_receiver);
  auto [codec_sender, codec_receiver] = qurel::sync::Watch<std::optional<std::string>>::make(std::nullopt);
  codec = std::make_shared<qurel::sync::Watch<std::optional<std::string>>::Sender>(std::move(codec_sender));
  codec_kept_ = std::move(codec_receiver);
}

boost::asio::awaitable<void> matching_task(qurel::MatchingListener listener, std::string key, const char* log_target,
                                           Presence presence, BandwidthReport report) {
  const qurel::log::Target log(log_target);
  const qurel::FifoChannelHandler<qurel::MatchingStatus> statuses = listener.handler();
  for (;;) {
    auto status = co_await statuses.recv_async();
    if (!status) break;
    const bool now = status->matching;
    const bool before = presence.has_subscribers->exchange(now);
    if (before != now) say(log, Level::info, "[{}] subscribers matched: {} → {}", key, before, now);
    if (report == BandwidthReport::track) network::quic_bw::set_track_subscribers(key, now);
    if (!before && now) presence.new_subscriber->store(true);
    if (presence.watch) presence.watch->send_if_receivers(now);
  }
  say(log, Level::error, "[{}] matching listener ended — subscriber presence frozen at {}", key,
      presence.has_subscribers->load());
  if (report == BandwidthReport::track) network::quic_bw::set_track_subscribers(key, false);
}

void handle_encoder_control(const EncoderControl& control, std::span<const std::uint8_t> payload) {
  const qurel::log::Target log(control.log_target);
  std::vector<std::uint8_t> opened;
  if (control.cipher) {
    auto plain = control.cipher->open(control.encoder_key, payload);
    if (!plain) {
      say(log, Level::warn, "Track '{}': dropping encoder control that failed e2e authentication: {}", control.track,
          plain.error());
      return;
    }
    opened = std::move(*plain);
    payload = opened;
  }
  const auto command = media_wire::parse_encoder_control(std::as_bytes(payload));
  if (!command) return;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, media_wire::KeyframeRequest>) {
          say(log, Level::debug, "Keyframe requested for track: {}", control.track);
          control.keyframe_requested->store(true);
        } else if constexpr (std::is_same_v<C, media_wire::CodecSwitch>) {
          // The name comes from the network: the worker checks it before acting on it.
          say(log, Level::info, "Codec switch requested for track '{}': encoder={}", control.track, c.encoder);
          control.codec->send_replace(std::string(c.encoder));
        } else if (control.ltr) {
          const std::uint64_t previous = control.ltr->acked_seq.load();
          if (control.ltr->acknowledge(c.sequence)) {
            say(log, Level::debug, "LTR ack received for track '{}': seq={} (prev={})", control.track, c.sequence,
                previous);
          }
        }
      },
      *command);
}

boost::asio::awaitable<void> encoder_control_task(qurel::Subscriber subscriber, EncoderControl control) {
  const qurel::FifoChannelHandler<qurel::Sample> samples = *subscriber.handler();
  for (;;) {
    auto sample = co_await samples.recv_async();
    if (!sample) break;
    const qurel::buffers::ContiguousBytes payload = sample->payload.to_bytes();
    handle_encoder_control(control, payload.bytes());
  }
  const qurel::log::Target log(control.log_target);
  if (control.ltr) {
    say(log, Level::error,
        "Track '{}': encoder-control subscriber ended — keyframe requests (PLI/FIR), LTR acks and codec switches no "
        "longer honored",
        control.track);
  } else {
    say(log, Level::error,
        "Track '{}': encoder-control subscriber ended — keyframe requests (PLI/FIR) and codec switches no longer "
        "honored",
        control.track);
  }
}

}  // namespace velko::media::publisher_tasks
