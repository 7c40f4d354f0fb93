// The ROS control bridge: operator control for the robot's ROS nodes, fanned out into the local
// ROS graph. One task per control channel subscribes to "{prefix}/{channel}" on the fabric
// session (a channel may hold wildcards: "cdr/**"), drops control that is stale or withheld by
// the frame-age gate (as the control relay does), opens the end-to-end envelope when a cipher
// is given, unpacks the topic envelope, checks the topic against the allow-list (when it is not
// empty) and puts the message bytes unchanged on the topic's key (the topic without its
// leading "/"s) through the session attached to the local ROS bridge, declaring one publisher
// per key the first time it is needed.
// Topic envelope (lengths u32 big-endian): topic length T (1..512) | topic (UTF-8) | type
// length Y (1..512) | type (UTF-8, only logged) | the message bytes (the rest, may be empty).
// Stale, gated and non-envelope payloads are reported as windowed counts (1 s, 1 s, 5 s), a
// payload that does not open each time, a topic outside the allow-list once per topic.
// A task ends when its subscription cannot be declared (logged) or ends (the session closed);
// the caller ends the tasks by aborting the returned handles; its ROS publishers are undeclared
// with it. Logs on "velko_network::ros_control".
// Thread safety: spawn_owned is called from a thread that runs a velko::rt::Runtime;
// parse_topic_envelope and ros_key are pure.
#pragma once

#include <velko/core/e2e.hpp>
#include <velko/robot_io/control_relay.hpp>

#include <qurel/api/session.hpp>
#include <qurel/runtime/task_handle.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velko::robot_io::ros_control {

inline constexpr std::uint32_t kMaxEnvelopeNameBytes = 512;

// An unpacked topic envelope; its views borrow the payload it was read from and are valid
// while that payload lives.
struct TopicEnvelope {
  std::string_view topic;
  std::string_view type;
  std::span<const std::uint8_t> message;
};

// The envelope in `payload`; nothing for a non-envelope payload (shorter than 4 bytes, a
// length of 0 or above 512, a field running past the end, a name that is not UTF-8).
std::optional<TopicEnvelope> parse_topic_envelope(std::span<const std::uint8_t> payload);

// The ROS key of a topic: the topic without its leading "/"s (empty for "/" itself).
std::string_view ros_key(std::string_view topic);

// One task per channel, in channel order. Never fails. With an empty allow-list every topic an
// operator names is forwarded, which is logged once as a warning.
std::vector<qurel::runtime::TaskHandle<void>> spawn_owned(qurel::Session fabric, qurel::Session ros,
                                                          std::string_view prefix,
                                                          const std::vector<std::string>& channels, GateHandle gate,
                                                          std::vector<std::string> control_topics,
                                                          std::optional<core::E2eCipher> cipher);

}  // namespace velko::robot_io::ros_control
