// What the two video publishers share besides their frame steps: the matching task (subscriber
// presence) and the encoder-control task (keyframe requests, codec switches and, for the
// whole-frame publisher, long-term-reference acknowledgements). The tasks hold shared cells only, never a publisher; they run on the
// track's runtime and end when their channel ends, or at their next wait when aborted.
// Logs on "velko_network::datagram_video" or "velko_network::qurel_video" (the `log_target`
// given).
// Thread safety: the cells are atomics and watches.
#pragma once

#include <velko/core/e2e.hpp>
#include <velko/media/ltr_state.hpp>

#include <qurel/api/matching.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/sync/watch.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace velko::media::publisher_tasks {

// The subscriber presence of one video key, as the worker and the supervisor read it.
struct Presence {
  std::shared_ptr<std::atomic<bool>> has_subscribers = std::make_shared<std::atomic<bool>>(false);
  // Set when the presence goes from false to true; the worker clears it (and asks for a keyframe).
  std::shared_ptr<std::atomic<bool>> new_subscriber = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<qurel::sync::Watch<bool>::Sender> watch;
};

// The cells a publisher shares with the worker and its tasks. It keeps a receiver of each watch,
// so that a watch stores every value sent while nobody else reads it.
struct PublisherCells {
  explicit PublisherCells(bool keyframe_requested_at_start);

  Presence presence;
  std::shared_ptr<std::atomic<bool>> keyframe_requested;
  std::shared_ptr<qurel::sync::Watch<std::optional<std::string>>::Sender> codec;

 private:
  qurel::sync::Watch<bool>::Receiver presence_kept_;
  qurel::sync::Watch<std::optional<std::string>>::Receiver codec_kept_;
};

// Where encoder control acts.
struct EncoderControl {
  std::string track;        // the track's name, in log lines
  std::string encoder_key;  // what sealed messages are bound to
  const char* log_target;
  std::optional<core::E2eCipher> cipher;
  std::shared_ptr<std::atomic<bool>> keyframe_requested;
  std::shared_ptr<qurel::sync::Watch<std::optional<std::string>>::Sender> codec;
  std::shared_ptr<qurel_video::LtrState> ltr;  // none: acknowledgements are ignored
};

// Whether a key's presence is reported to the bandwidth allocator (video) or not (audio, whose
// uplink is reserved up front).
enum class BandwidthReport : std::uint8_t { track, none };

// For each status: the presence, its line "[{key}] subscribers matched: {old} → {new}" when it
// changed, quic_bw::set_track_subscribers (BandwidthReport::track), the new-subscriber flag on
// false → true, the watch (when the presence has one). When the listener ends: "[{key}]
// matching listener ended — subscriber presence frozen at {}" and, for a track, no subscribers
// reported.
boost::asio::awaitable<void> matching_task(qurel::MatchingListener listener, std::string key, const char* log_target,
                                           Presence presence, BandwidthReport report = BandwidthReport::track);

// One encoder-control message (opened first with the cipher, a failure warned and dropped).
void handle_encoder_control(const EncoderControl& control, std::span<const std::uint8_t> payload);

// handle_encoder_control for each sample until the subscription ends, then the error line.
boost::asio::awaitable<void> encoder_control_task(qurel::Subscriber subscriber, EncoderControl control);

}  // namespace velko::media::publisher_tasks
