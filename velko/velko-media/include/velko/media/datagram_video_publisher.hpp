// DatagramVideoPublisher: the robot's sender of one video track in datagram or reliable wire
// mode. In datagram mode every frame is cut into chunk messages sized to the smallest path MTU
// of the last 10 s, each followed by the RLNC repairs its encoder owes, and recent chunks are
// kept so that a NACKed keyframe chunk can be re-sent; in reliable mode a frame goes as one
// chunk through a reliable publisher whose puts wait for room. Beside the frame step run three
// tasks on the track's runtime: subscriber presence (matching), encoder control (keyframe
// requests, codec switches) and the NACK responder; with an AutoConfig a fourth, the wire-mode
// supervisor (velko/auto_mode/supervisor.hpp), moves the track between the two modes.
// Every frame goes to the frame telemetry (failed chunks counted), and every 150 frames the
// track's egress audit reports its pressure to the network state.
// Keys, for the video key V = "velko/{org}/{robot}/{kind}/{track}": chunks, repairs and
// retransmissions on V, NACKs read on "V/nack", encoder control on "V/encoder".
// Logs on "velko_network::datagram_video".
// Create, publish_frame and shutdown run on a thread of the track's velko::rt::Runtime (the
// tasks are spawned on it); publish_frame is called for one frame at a time. The cells the
// worker reads and writes (wire mode, override, window and repair-rate requests, the flags and
// watches) are atomics and watches, used from any thread with relaxed ordering.
// Shutdown aborts and joins every task before the declarations go: call it before the track's
// runtime is destroyed (the QUIC statistics the supervisor reads outlive runtimes).
#pragma once

#include <velko/core/e2e.hpp>
#include <velko/core/error.hpp>
#include <velko/media/qurel_video_frame.hpp>
#include <velko/media_types/lidar_sidecar_message.hpp>
#include <velko/media_wire/wire_mode.hpp>
#include <velko/track_settings/auto_config.hpp>
#include <velko/track_settings/datagram_arq_settings.hpp>

#include <qurel/api/session.hpp>
#include <qurel/sync/watch.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velko::media::datagram_video {

struct DatagramVideoOptions {
  // The publishers and the matching listener; the encoder-control and NACK subscriptions (may
  // be the same session).
  qurel::Session session;
  qurel::Session control_session;
  std::string org;
  std::string robot;
  std::string kind = "video";
  std::string track;
  track_settings::DatagramArqSettings arq{};
  // Present for an "automatic" track, already clamped: the supervisor runs and the wire mode
  // starts Reliable (else Datagram).
  std::optional<track_settings::AutoConfig> auto_config{};
  std::optional<core::E2eCipher> cipher{};
  std::optional<media_types::LidarSidecarChannel> lidar_sidecar{};
};

// Counters the tasks and the frame step share, from the publisher's start.
struct DatagramCounters {
  std::atomic<std::uint64_t> chunker_rejections{0};
  std::atomic<std::uint64_t> source_put_errors{0};
  std::atomic<std::uint64_t> repair_put_errors{0};
  // The NACK responder's.
  std::atomic<std::uint64_t> nacks_in{0};
  std::atomic<std::uint64_t> malformed_nacks{0};
  std::atomic<std::uint64_t> retransmitted{0};
  std::atomic<std::uint64_t> not_found{0};
  std::atomic<std::uint64_t> deduplicated{0};
  std::atomic<std::uint64_t> pframe_skipped{0};
};

class DatagramVideoPublisher {
 public:
  // Declares the three publishers and two subscribers and starts the tasks (see the header).
  // Errors: Invalid "retx_buf must be at least 1"; a key that is not a key expression, a
  // declaration that fails (what was declared is released, the tasks started are aborted).
  static core::Result<std::unique_ptr<DatagramVideoPublisher>> create(DatagramVideoOptions options);
  ~DatagramVideoPublisher();
  DatagramVideoPublisher(const DatagramVideoPublisher&) = delete;
  DatagramVideoPublisher& operator=(const DatagramVideoPublisher&) = delete;

  // The frame step. Put failures are counted and logged, never returned. Errors: the chunker's
  // (a frame too large to chunk, a sealing failure), after the warning "[{key}] chunker
  // rejected frame: …"; the frame is dropped.
  core::Result<void> publish_frame(qurel_video::VideoFrame frame);
  // Re-derives the chunk payload from the path MTUs of the last 10 s (publish_frame calls it).
  void refresh_chunker_mtu();
  // Aborts the tasks and waits for each; the declarations go with the publisher. Once only.
  boost::asio::awaitable<void> shutdown();

  const std::string& video_key() const;
  std::size_t chunk_payload() const;
  // The chunker's last frame_seq (the "[track diag]" lag).
  std::uint64_t frame_seq() const;

  // Cells of the worker.
  std::atomic<media_wire::WireMode>& wire_mode();
  std::atomic<bool>& wire_mode_override();
  std::atomic<float>& requested_repair_rate();
  std::atomic<std::uint8_t>& requested_window();  // 0: none pending
  std::atomic<bool>& keyframe_requested();
  std::atomic<bool>& new_subscriber();
  bool has_subscribers() const;
  // New receivers of the presence and of the codec-switch watch.
  qurel::sync::Watch<bool>::Receiver matching_receiver() const;
  qurel::sync::Watch<std::optional<std::string>>::Receiver codec_switch_receiver() const;
  const DatagramCounters& counters() const;

  struct State;

 private:
  explicit DatagramVideoPublisher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velko::media::datagram_video
