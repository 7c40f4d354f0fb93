// The lidar sidecar: what an operator needs beside a lidar track's video to read its quantised
// ranges. One task per lidar track publishes the calibration document (JSON) on
// "velko/{org}/{robot}/lidar/{track}/calib", answers queries on that key with the latest one,
// and publishes one validity-mask packet per published frame on ".../mask"; with an end-to-end
// cipher both travel sealed for their key. The streamer's thread and the track worker feed it
// through the track's LidarSidecarChannel (32 messages, never waiting), so neither waits on the
// network.
// Mask packet (big-endian): version 1 | frame_seq u64 | capture_us u64 | width u16 (its low 16
// bits) | height u16 (low 16) | format u8 | length n u32 (low 32) | n bytes of mask: 26 + n.
// The task ends when every sender is gone or the query stream ends (the session closed), and at
// once when a declaration fails (logged); leaving undeclares its queryable and both publishers.
// Logs on "velko_network::lidar_sidecar". Cancellation (abort): ends at its next wait.
// Thread safety: spawn from a thread that runs a velko::rt::Runtime; the other functions are
// pure.
#pragma once

#include <velko/core/e2e.hpp>
#include <velko/core/error.hpp>
#include <velko/media_types/lidar_sidecar_message.hpp>

#include <qurel/api/session.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velko::robot_io::lidar_sidecar {

std::string calib_key(std::string_view org, std::string_view robot, std::string_view track);
std::string mask_key(std::string_view org, std::string_view robot, std::string_view track);

// Creates the track's sidecar channel and starts run_publisher on the calling runtime's
// executor (velko::core::spawn_logged: a task nobody joins, whose failure is logged). Never
// fails.
media_types::LidarSidecarChannel spawn(const qurel::Session& session, std::string_view org, std::string_view robot,
                                       std::string_view track, std::optional<core::E2eCipher> cipher);

// The sidecar's task over `receiver`, as the header says.
qurel::asio::awaitable<void> run_publisher(qurel::Session session, std::string org, std::string robot,
                                           std::string track, std::optional<core::E2eCipher> cipher,
                                           media_types::LidarSidecarReceiver receiver);

// The calibration document: compact JSON with the keys "version", "track", "sensor", "width",
// "height", "azimuth_min", "azimuth_max", "range_scale", "range_bias", "range_codec",
// "beam_altitudes", "extrinsics" in this order; floats as the shortest decimal that reads back
// as the same single-precision value, the extrinsics as doubles, non-finite numbers as null, an
// absent sensor or extrinsics as null. Error: a text that is not valid UTF-8.
std::expected<std::string, core::JsonError> encode_calibration(const media_types::CalibrationPayload& calibration);

std::vector<std::uint8_t> encode_mask_packet(std::uint64_t frame_seq, std::uint64_t capture_us, std::uint32_t width,
                                             std::uint32_t height, std::uint8_t format, std::span<const std::byte> mask);

}  // namespace velko::robot_io::lidar_sidecar
