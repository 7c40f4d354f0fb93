#include <velko/robot_io/test_support/ros_bridge_standin.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/sample.hpp>

#include <algorithm>
#include <stdexcept>

namespace velko::robot_io::test_support {

RosBridgeStandIn::RosBridgeStandIn() {
  auto recorder = bridge_session().declare_subscriber(qurel::KeyExpr::try_from("**")).wait();
  if (!recorder) throw std::runtime_error("ros bridge stand-in: " + recorder.error().to_string());
  recorder_.emplace(std::move(*recorder));
  // Any key matches the recorder; this one only proves the route.
  if (!core::test_support::LoopbackPair::wait_for_subscriber(robot_session(), "ros_bridge_standin/route")) {
    throw std::runtime_error("ros bridge stand-in: the robot's session never saw the recorder");
  }
}

std::optional<RosBridgeStandIn::Put> RosBridgeStandIn::next_put(std::chrono::milliseconds patience) const {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    auto sample = recorder_->handler()->recv_for(left);
    if (!sample || !*sample) return std::nullopt;
    // "**" also matches the sessions' admin space ("@/…"), which no ROS node publishes on.
    if ((*sample)->key_expr.as_str().starts_with("@")) continue;
    const auto bytes = (*sample)->payload.to_bytes();
    return Put{.key = (*sample)->key_expr.to_string(),
               .payload = std::vector<std::uint8_t>(bytes.bytes().begin(), bytes.bytes().end())};
  }
}

void RosBridgeStandIn::publish(std::string_view key, std::span<const std::uint8_t> payload) const {
  auto put = bridge_session().put(qurel::KeyExpr::try_from(key), qurel::QBytes(payload)).wait();
  if (!put) throw std::runtime_error("ros bridge stand-in: " + put.error().to_string());
}

}  // namespace velko::robot_io::test_support
