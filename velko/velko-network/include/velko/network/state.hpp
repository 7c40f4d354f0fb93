// Robot state documents: small documents (a camera's capabilities, a track's metadata or
// calibration, a lidar configuration, the robot's capabilities) that a robot publishes on a key
// and also serves to every query on it, so that an operator that joins late fetches the current
// document instead of waiting for the next publication.
// Each spawn function starts one task on the caller's executor. The task owns a copy of the
// session, the key, the document's bytes and the optional cipher, and while it runs a publisher
// (default settings) and a complete queryable (FIFO of 256) on the key. With a cipher, every
// publication and every reply is sealed afresh (E2eCipher::seal, the key as the topic).
// A task ends when a declaration fails, when its queryable's channel closes (the session
// closed) or when the returned handle's abort() is called; ending undeclares what it declared
// (dropping the handle leaves the task running). Nothing is retried, no function returns an
// error: failures are logged on "velko_network::state" with the key and the error.
// Thread safety: the functions may be called from any thread; `executor` must run one task's
// steps one at a time (a strand or a single thread), as SpawnHandle::abort() requires.
#pragma once

#include <velko/core/e2e.hpp>
#include <velko/core/spawn_logged.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qurel {
class Session;
}  // namespace qurel

namespace velko::network::state {

// What the capabilities document reads of one video track of the robot's configuration; the
// robot runner maps its track entries to these.
struct CapabilityTrack {
  std::string name;
  std::string source_type;
  std::string encoder;
  bool stereo = false;
  std::optional<std::string> depth_for{};
  bool has_intrinsics = false;
  bool has_extrinsics = false;
  std::optional<std::string> lidar_sensor{};
  std::optional<std::uint64_t> lidar_width{};
  std::optional<std::uint64_t> lidar_height{};
  std::optional<std::uint64_t> lidar_fps{};
  std::optional<std::uint8_t> lidar_range_bits{};
  bool has_lidar_beam_altitudes = false;
};

// How often the capabilities document is republished.
inline constexpr std::chrono::seconds CAPABILITIES_PERIOD{2};

// One-shot: publishes `bytes` once, then answers queries until the end. Log lines: "Failed to
// declare state publisher for {}: {}" (the task ends), "Failed to encrypt state for {}: {}"
// (no publication; queries are still served), "Failed to declare state queryable for {}: {}"
// (the publisher is undeclared and the task ends), and those of the replies (below).
core::SpawnHandle spawn_bytes_state(const boost::asio::any_io_executor& executor, const qurel::Session& session,
                                    std::string key, std::vector<std::uint8_t> bytes,
                                    std::optional<core::E2eCipher> cipher = std::nullopt);

// The compact text of `value` as a one-shot document. A value that cannot be written (a string
// that is not valid UTF-8) logs "Failed to serialize state for {}: {}" and an empty document is
// served.
core::SpawnHandle spawn_json_state(const boost::asio::any_io_executor& executor, const qurel::Session& session,
                                   std::string key, const nlohmann::json& value,
                                   std::optional<core::E2eCipher> cipher = std::nullopt);

// Periodic: declares the publisher and the queryable (the same failures end it before any
// publication), then publishes at once and every `period` (positive) on the grid counted from
// the start (ticks missed while the executor was busy are skipped, not caught up), answering
// queries in between. Per tick: "Failed to encrypt periodic state for {}: {}" (that tick
// publishes nothing), "Failed to publish periodic state for {}: {}" (debug). The value is
// written once, as spawn_json_state writes it.
core::SpawnHandle spawn_periodic_json_state(const boost::asio::any_io_executor& executor, const qurel::Session& session,
                                            std::string key, const nlohmann::json& value,
                                            std::chrono::steady_clock::duration period,
                                            std::optional<core::E2eCipher> cipher = std::nullopt);

// The robot's capabilities document (below) on "velko/{org}/{robot}/capabilities", republished
// every CAPABILITIES_PERIOD.
core::SpawnHandle spawn_robot_capabilities_state(const boost::asio::any_io_executor& executor,
                                                 const qurel::Session& session, std::string_view org,
                                                 std::string_view robot, std::span<const CapabilityTrack> tracks,
                                                 std::optional<core::E2eCipher> cipher = std::nullopt);

// The capabilities document: "features" (the six queryable documents and heartbeat fields the
// robot offers, all true), "robot", "tracks" (one object per track, in order: "depth_for",
// "encoder", "has_extrinsics", "has_intrinsics", "lidar" {"enabled" exactly for source type
// "lidar_pcd", "fps", "has_beam_altitudes", "height", "range_bits", "sensor", "width"}, "name",
// "source_type", "stereo"; unset values null) and "version" 1. Members sorted by name.
nlohmann::json capabilities_document(std::string_view robot, std::span<const CapabilityTrack> tracks);

// Answering a query (both tasks): the payload as a put on the state key, then the query is
// dropped, which finishes it. "Failed to encrypt state query reply for {}: {}" leaves the query
// unanswered; "Failed to reply to state query for {}: {}" (debug) is logged for a failed reply.

}  // namespace velko::network::state
