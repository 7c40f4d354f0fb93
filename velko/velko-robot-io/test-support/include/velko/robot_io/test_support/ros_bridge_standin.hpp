// RosBridgeStandIn: the local ROS bridge in tests, without ROS. It opens a loopback pair of
// stack sessions: the bridge's own (listening) and the robot's session attached to it
// (connecting), which the code under test is given as its ROS session. The bridge subscribes
// to every key at once and records each put in arrival order (the admin space "@/…" aside); the routes from the robot's
// session to that subscription are in place when the constructor returns, so nothing the robot
// puts afterwards is missed. publish() puts bytes on a ROS key as a ROS node behind the bridge
// would.
// Thread safety: a fixture of one test thread; the sessions may be used anywhere.
#pragma once

#include <velko/core/test_support/loopback_pair.hpp>

#include <qurel/api/session.hpp>
#include <qurel/api/subscriber.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velko::robot_io::test_support {

class RosBridgeStandIn {
 public:
  struct Put {
    std::string key;
    std::vector<std::uint8_t> payload;
    friend bool operator==(const Put&, const Put&) = default;
    // GoogleTest's form: the key and the payload as text.
    friend void PrintTo(const Put& put, std::ostream* out) {
      *out << put.key << " <- \"" << std::string(put.payload.begin(), put.payload.end()) << '"';
    }
  };

  // Throws std::runtime_error with the stack's text when a session or the recorder cannot be
  // opened, or when the route to the recorder does not form.
  RosBridgeStandIn();

  // The robot's session to the bridge; the pair's own handle, valid while the stand-in lives.
  const qurel::Session& robot_session() const { return pair_.second(); }
  const qurel::Session& bridge_session() const { return pair_.first(); }

  // The next recorded put; nothing when none arrived within `patience`.
  std::optional<Put> next_put(std::chrono::milliseconds patience = std::chrono::seconds(10)) const;

  // Puts `payload` on `key` from the bridge's side. Throws std::runtime_error when the put fails.
  void publish(std::string_view key, std::span<const std::uint8_t> payload) const;

 private:
  core::test_support::LoopbackPair pair_;
  std::optional<qurel::Subscriber> recorder_;
};

}  // namespace velko::robot_io::test_support
