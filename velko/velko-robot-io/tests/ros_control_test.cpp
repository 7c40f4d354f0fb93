#include <velko/robot_io/ros_control.hpp>

#include <velko/robot_io/test_support/ros_bridge_standin.hpp>

#include <velko/core/test_support/loopback_pair.hpp>
#include <velko/core/time_sync.hpp>
#include <velko/rt/runtime.hpp>

#include <qurel/api/key_expr.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace velko::robot_io::ros_control {
namespace {

using namespace std::chrono_literals;
using core::test_support::LoopbackPair;
using qurel::test_support::eventually;
using test_support::RosBridgeStandIn;
using Bytes = std::vector<std::uint8_t>;

void append_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

Bytes envelope(std::string_view topic, std::string_view type, std::string_view message) {
  Bytes out;
  append_be32(out, static_cast<std::uint32_t>(topic.size()));
  append(out, topic);
  append_be32(out, static_cast<std::uint32_t>(type.size()));
  append(out, type);
  append(out, message);
  return out;
}

core::E2eCipher test_cipher() {
  std::array<std::uint8_t, core::E2eCipher::kKeyBytes> key{};
  key.fill(3);
  return core::E2eCipher(key);
}

TEST(TopicEnvelope, UnpacksTopicTypeAndTheRestAsTheMessage) {
  const std::string longest(512, 't');
  const Bytes full = envelope("/cmd_vel", "geometry_msgs/msg/Twist", "\x01\x02");
  auto parsed = parse_topic_envelope(full);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->topic, "/cmd_vel");
  EXPECT_EQ(parsed->type, "geometry_msgs/msg/Twist");
  EXPECT_EQ(Bytes(parsed->message.begin(), parsed->message.end()), (Bytes{1, 2}));
  parsed = parse_topic_envelope(envelope(longest, longest, ""));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->topic.size(), 512u);
  EXPECT_EQ(parsed->type.size(), 512u);
  EXPECT_TRUE(parsed->message.empty());
}

TEST(TopicEnvelope, RefusesWhatIsNotAnEnvelope) {
  const std::string over(513, 't');
  Bytes zero_topic;
  append_be32(zero_topic, 0);
  append_be32(zero_topic, 1);
  append(zero_topic, "t");
  Bytes past_end = envelope("/a", "t", "");
  past_end.resize(past_end.size() - 1);  // the type loses its last byte
  const Bytes whole = envelope("/a", "t", "");
  const Bytes no_type_length(whole.begin(), whole.begin() + 6);
  Bytes huge_length;
  append_be32(huge_length, 0xFFFFFFFF);
  append(huge_length, "x");
  const struct {
    const char* name;
    Bytes payload;
  } rows[] = {
      {.name = "empty", .payload = {}},
      {.name = "3 bytes", .payload = {0, 0, 0}},
      {.name = "topic length 0", .payload = zero_topic},
      {.name = "topic length 513", .payload = envelope(over, "t", "")},
      {.name = "type length 513", .payload = envelope("/a", over, "")},
      {.name = "type runs past the end", .payload = past_end},
      {.name = "no type length", .payload = no_type_length},
      {.name = "a length near 2^32", .payload = huge_length},
      {.name = "topic not UTF-8", .payload = envelope("/\xff", "t", "")},
      {.name = "type not UTF-8", .payload = envelope("/a", "\xc3", "")},
  };
  for (const auto& row : rows) EXPECT_FALSE(parse_topic_envelope(row.payload)) << row.name;
}

TEST(TopicEnvelope, TheRosKeyDropsEveryLeadingSlash) {
  EXPECT_EQ(ros_key("/cmd_vel"), "cmd_vel");
  EXPECT_EQ(ros_key("//arm/cmd"), "arm/cmd");
  EXPECT_EQ(ros_key("cmd_vel"), "cmd_vel");
  EXPECT_EQ(ros_key("/"), "");
}

// The operator's fabric session (first of the pair) sends control; the robot's fabric session
// (second) and its session to the ROS bridge stand-in run the bridge.
class RosControl : public ::testing::Test {
 protected:
  RosControl() : runtime_(std::move(rt::Runtime::multi_thread("ros-control-test", 2).value())) {}
  ~RosControl() override {
    for (auto& task : tasks_) task.abort();
    runtime_.reset();
  }

  void start(std::vector<std::string> topics = {}, std::optional<core::E2eCipher> cipher = std::nullopt,
             std::vector<std::string> channels = {"joy", "cdr/**"}) {
    runtime_->block_on([&]() -> qurel::asio::awaitable<void> {
      tasks_ = spawn_owned(fabric_.second(), bridge_.robot_session(), prefix_, channels, gate_, std::move(topics),
                           std::move(cipher));
      co_return;
    }());
    ASSERT_TRUE(LoopbackPair::wait_for_subscriber(fabric_.first(), prefix_ + "/joy"));
    ASSERT_TRUE(LoopbackPair::wait_for_subscriber(fabric_.first(), prefix_ + "/cdr/route"));
  }

  void send(const std::string& key, const Bytes& payload, std::optional<qurel::protocol::Timestamp> stamp = {}) {
    ASSERT_TRUE(fabric_.first().put(qurel::KeyExpr::try_from(key), qurel::QBytes(payload)).timestamp(stamp).wait());
  }
  void joy(std::string_view topic, std::string_view message) {
    send(prefix_ + "/joy", envelope(topic, "geometry_msgs/msg/Twist", message));
  }
  static RosBridgeStandIn::Put put(std::string key, std::string_view message) {
    return {.key = std::move(key), .payload = Bytes(message.begin(), message.end())};
  }
  std::size_t lines_with(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& line : sink_.lines()) n += line.text.find(needle) != std::string::npos;
    return n;
  }

  qurel::log::CaptureSink sink_;
  LoopbackPair fabric_;
  RosBridgeStandIn bridge_;
  std::unique_ptr<rt::Runtime> runtime_;
  const std::string prefix_ = "velko/org/robot/control";
  GateHandle gate_{std::make_shared<GateState>(), GateSettings{.max_age_ms = 100, .signal_window_ms = 600'000, .enabled = true}};
  std::vector<qurel::runtime::TaskHandle<void>> tasks_;
};

TEST_F(RosControl, FansOutTheDefaultChannelsOntoTheTopicsKeysWithOnePublisherPerTopic) {
  const core::GlobalTimeSyncGuard unsynced = core::GlobalTimeSyncGuard::install_unsynchronized();
  ASSERT_NO_FATAL_FAILURE(start());
  joy("/cmd_vel", "twist-1");
  EXPECT_EQ(bridge_.next_put(), put("cmd_vel", "twist-1"));
  joy("/cmd_vel", "");
  EXPECT_EQ(bridge_.next_put(), put("cmd_vel", ""));
  send(prefix_ + "/cdr/arm/left", envelope("/arm/cmd", "std_msgs/msg/String", "raw-cdr"));
  EXPECT_EQ(bridge_.next_put(), put("arm/cmd", "raw-cdr"));
  // Old control passes while the fabric clock is not synced.
  send(prefix_ + "/joy", envelope("/cmd_vel", "t", "old"),
       qurel::protocol::Timestamp{qurel::protocol::NTP64::from_unix_us(core::time_sync::local_us() - 60'000'000),
                                  fabric_.first().qid()});
  EXPECT_EQ(bridge_.next_put(), put("cmd_vel", "old"));

  EXPECT_EQ(lines_with("[ros-control] " + prefix_ + "/joy: publishing /cmd_vel (geometry_msgs/msg/Twist) to local ROS"), 1u);
  EXPECT_EQ(lines_with("[ros-control] " + prefix_ + "/cdr/**: publishing /arm/cmd (std_msgs/msg/String) to local ROS"), 1u);
  EXPECT_EQ(lines_with("[ros-control] fanning out " + prefix_ + "/cdr/** → local ROS graph"), 1u);
  EXPECT_EQ(lines_with("ros.control_topics is empty: every ROS topic an operator names is forwarded"), 1u);
}

TEST_F(RosControl, DropsNonEnvelopesAndTheRootTopicAndCountsNonEnvelopesPerWindow) {
  qurel::log::set_filter("info,velko_network::ros_control=debug");
  ASSERT_NO_FATAL_FAILURE(start());
  send(prefix_ + "/joy", Bytes{0, 0, 0, 0, 1, 2});
  joy("/", "root");
  joy("/cmd_vel", "marker");
  EXPECT_EQ(bridge_.next_put(), put("cmd_vel", "marker"));
  // A non-envelope count is logged with the first one at least 5 s after the window began.
  ASSERT_TRUE(eventually([&] {
    send(prefix_ + "/joy", Bytes{1});
    return lines_with(" non-envelope payload(s) skipped") > 0;
  }, 30s));
  qurel::log::reload_filter_from_env();
  EXPECT_EQ(lines_with("publishing / "), 0u);
  EXPECT_EQ(lines_with("failed to declare bridge publisher"), 0u);
}

TEST_F(RosControl, RefusesTopicsOutsideANonEmptyAllowListReportingEachOnce) {
  ASSERT_NO_FATAL_FAILURE(start({"/cmd_vel"}));
  joy("cmd_vel", "refused-1");
  joy("cmd_vel", "refused-2");
  joy("/cmd_vel", "allowed");
  EXPECT_EQ(bridge_.next_put(), put("cmd_vel", "allowed"));
  EXPECT_EQ(lines_with("[ros-control] " + prefix_ + "/joy: topic cmd_vel not in ros.control_topics — dropping"), 1u);
  EXPECT_EQ(lines_with("ros.control_topics is empty"), 0u);
}

TEST_F(RosControl, WithholdsControlWhileTheGateIsClosed) {
  gate_.state().record(5000, GateState::Clock::now());  // a 10-minute window: closed for the test
  ASSERT_NO_FATAL_FAILURE(start());
  // The count is logged with the first drop a second or more after the window began.
  ASSERT_TRUE(eventually([&] {
    joy("/cmd_vel", "withheld");
    return sink_.contains("[ros-control] " + prefix_ + "/joy gated ");
  }, 20s));
  EXPECT_TRUE(sink_.contains(" msgs in last 1s (stale operator video)"));
  EXPECT_EQ(bridge_.next_put(100ms), std::nullopt);
}

TEST_F(RosControl, WithACipherOpensEnvelopesForTheirFullKeyAndLogsOnesThatDoNotOpen) {
  ASSERT_NO_FATAL_FAILURE(start({}, test_cipher()));
  send(prefix_ + "/joy", envelope("/cmd_vel", "t", "plain"));
  send(prefix_ + "/cdr/x", test_cipher().seal(prefix_ + "/cdr/x", envelope("/cmd_vel", "t", "sealed")).value());
  EXPECT_EQ(bridge_.next_put(), put("cmd_vel", "sealed"));
  EXPECT_TRUE(eventually([&] {
    return lines_with("[ros-control] " + prefix_ + "/joy: e2e authentication failed: invalid argument: e2e "
                      "envelope is truncated") == 1;
  }));
}

}  // namespace
}  // namespace velko::robot_io::ros_control
