// LidarSidecarMessage: what the lidar streamer and a lidar track's video publisher hand to the
// track's sidecar publisher: the calibration document's content once, then one validity mask per
// published frame. LidarSidecarChannel: their sending side of the bounded channel (32 messages)
// the sidecar reads; make_lidar_sidecar_channel() makes both ends.
// Thread safety: the messages are plain values; LidarSidecarChannel copies may send from any
// thread at once, and send() never waits.
#pragma once

#include <qurel/sync/channel.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velko::media_types {

// What an operator needs to turn a lidar track's pixel values back into ranges and points.
struct CalibrationPayload {
  std::uint32_t version = 1;
  std::string track;
  std::optional<std::string> sensor;  // the configured sensor name
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float azimuth_min = 0.0F;  // radians at column 0
  float azimuth_max = 0.0F;  // radians at the last column
  float range_scale = 0.0F;  // metres per pixel unit
  float range_bias = 0.0F;   // metres subtracted before scaling
  std::string range_codec;   // "rgb24-packed" or "mono16"
  std::vector<float> beam_altitudes;  // radians, row 0 first
  std::optional<std::array<double, 7>> extrinsics;  // sensor pose; never filled in by this system

  friend bool operator==(const CalibrationPayload&, const CalibrationPayload&) = default;
};

// The validity mask of one published frame.
struct LidarMaskMessage {
  std::vector<std::byte> mask;  // run-length form (lidar_mask.hpp)
  // The number the video publisher gave the frame: the whole frame's sequence number on the
  // pub/sub path, the packet_seq of its last chunk on the datagram path.
  std::uint64_t frame_seq = 0;
  std::uint64_t capture_us = 0;  // fabric microseconds; 0 when unknown
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t format = 1;

  friend bool operator==(const LidarMaskMessage&, const LidarMaskMessage&) = default;
};

// The calibration is boxed: it is rare and much larger than a mask, and the channel holds up to
// 32 messages.
using LidarSidecarMessage = std::variant<std::unique_ptr<CalibrationPayload>, LidarMaskMessage>;
using LidarSidecarReceiver = qurel::sync::Channel<LidarSidecarMessage>::Receiver;

// Messages that may wait in the channel.
inline constexpr std::size_t kLidarSidecarCapacity = 32;

class LidarSidecarChannel {
 public:
  // Queues `message` without waiting; when 32 messages are pending or the sidecar has ended, it
  // is discarded silently (masks are lost rather than delaying frames). Never fails.
  void send(LidarSidecarMessage message) const;

 private:
  friend std::pair<LidarSidecarChannel, LidarSidecarReceiver> make_lidar_sidecar_channel();
  explicit LidarSidecarChannel(qurel::sync::Channel<LidarSidecarMessage>::Sender sender)
      : sender_(std::move(sender)) {}

  qurel::sync::Channel<LidarSidecarMessage>::Sender sender_;
};

// A channel of kLidarSidecarCapacity messages: the senders' side and the sidecar's.
std::pair<LidarSidecarChannel, LidarSidecarReceiver> make_lidar_sidecar_channel();

}  // namespace velko::media_types
