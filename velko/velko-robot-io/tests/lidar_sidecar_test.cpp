#include <velko/robot_io/lidar_sidecar.hpp>

#include <velko/media_testing/media_session_pair.hpp>
#include <velko/media_types/lidar_mask.hpp>
#include <velko/media_wire/big_endian.hpp>
#include <velko/rt/runtime.hpp>

#include <qurel/api/key_expr.hpp>
#include <qurel/api/query.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velko::robot_io::lidar_sidecar {
namespace {

using namespace std::chrono_literals;
using media_types::CalibrationPayload;
using media_types::LidarMaskMessage;
using qurel::test_support::eventually;

CalibrationPayload calibration(std::string track = "lidar0") {
  return CalibrationPayload{.track = std::move(track),
                            .sensor = std::nullopt,
                            .width = 1024,
                            .height = 64,
                            .azimuth_min = -3.14159F,
                            .azimuth_max = 3.14159F,
                            .range_scale = 0.001F,
                            .range_bias = std::numeric_limits<float>::quiet_NaN(),
                            .range_codec = "rgb24-packed",
                            .beam_altitudes = {0.1F, -0.2F},
                            .extrinsics = std::nullopt};
}

TEST(LidarCalibration, KeepsTheKeyOrderAndWritesSinglePrecisionShortest) {
  EXPECT_EQ(encode_calibration(calibration()).value(),
            R"({"version":1,"track":"lidar0","sensor":null,"width":1024,"height":64,"azimuth_min":-3.14159,)"
            R"("azimuth_max":3.14159,"range_scale":0.001,"range_bias":null,"range_codec":"rgb24-packed",)"
            R"("beam_altitudes":[0.1,-0.2],"extrinsics":null})");
  CalibrationPayload with = calibration();
  with.sensor = "os1-64";
  with.extrinsics = std::array<double, 7>{1, 2, 3, 0.5, 0.5, 0.5, 0.5};
  const std::string text = encode_calibration(with).value();
  EXPECT_NE(text.find(R"("sensor":"os1-64")"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("extrinsics":[1.0,2.0,3.0,0.5,0.5,0.5,0.5]})")) << text;
  EXPECT_FALSE(encode_calibration(calibration("bad\xff")));
}

TEST(LidarMaskPacket, WritesTheHeaderAndTheRuns) {
  std::vector<std::uint8_t> valid(1024 * 64, 1);
  valid[0] = 0;  // the first cell has no return
  const std::vector<std::byte> runs = media_types::encode_mask_runs(valid);
  const std::vector<std::uint8_t> packet = encode_mask_packet(7, 99, 1024, 64, media_types::kMaskFormatRuns, runs);
  const auto bytes = std::as_bytes(std::span(packet));
  ASSERT_EQ(packet.size(), 26 + runs.size());
  EXPECT_EQ(packet[0], 1);
  EXPECT_EQ(media_wire::read_be<std::uint64_t>(bytes.subspan(1)), 7u);
  EXPECT_EQ(media_wire::read_be<std::uint64_t>(bytes.subspan(9)), 99u);
  EXPECT_EQ(media_wire::read_be<std::uint16_t>(bytes.subspan(17)), 1024u);
  EXPECT_EQ(media_wire::read_be<std::uint16_t>(bytes.subspan(19)), 64u);
  EXPECT_EQ(packet[21], 1);
  EXPECT_EQ(media_wire::read_be<std::uint32_t>(bytes.subspan(22)), runs.size());
  EXPECT_EQ(media_wire::read_be<std::uint32_t>(bytes.subspan(26)), 0u);  // a zero run of valid cells first
  EXPECT_EQ(media_wire::read_be<std::uint32_t>(bytes.subspan(30)), 1u);
  const auto wide = encode_mask_packet(0, 0, 70'000, 1, 1, {});
  EXPECT_EQ(media_wire::read_be<std::uint16_t>(std::as_bytes(std::span(wide)).subspan(17)), 4'464u);
}

// A sidecar on the robot's session, read from the operator's.
class Sidecar : public ::testing::Test {
 protected:
  Sidecar() : runtime_(std::move(rt::Runtime::multi_thread("sidecar-test", 2).value())) {}

  // Starts the sidecar once the operator's mask subscriber is known to the robot, and waits for
  // a mask through it: its entities are declared then. The route is awaited first because the
  // wait declares a publisher on the mask key, which must not race the sidecar's own.
  void start(const qurel::Subscriber& masks, std::optional<core::E2eCipher> cipher) {
    ASSERT_TRUE(media_testing::MediaSessionPair::wait_for_subscriber(pair_.robot(), mask_key("org", "robot", track_)));
    channel_.emplace(runtime_->block_on([&]() -> qurel::asio::awaitable<media_types::LidarSidecarChannel> {
      co_return spawn(pair_.robot(), "org", "robot", track_, std::move(cipher));
    }()));
    channel_->send(LidarMaskMessage{.mask = {}, .frame_seq = 1, .width = 1, .height = 1});
    ASSERT_FALSE(next(masks).empty());
  }

  qurel::Subscriber subscribe(const std::string& key) {
    auto subscriber = pair_.operator_side().declare_subscriber(qurel::KeyExpr::try_from(key)).wait();
    EXPECT_TRUE(subscriber);
    return std::move(*subscriber);
  }
  static std::vector<std::uint8_t> next(const qurel::Subscriber& subscriber) {
    auto sample = subscriber.handler()->recv_for(10s);
    if (!sample || !*sample) return {};
    const auto payload = (*sample)->payload.to_bytes();
    return {payload.bytes().begin(), payload.bytes().end()};
  }
  // The replies' payloads of one get from `session` (the robot's own reaches its local
  // queryable at once, without waiting for routes).
  static std::vector<std::string> get(const qurel::Session& session, const std::string& key) {
    std::vector<std::string> out;
    auto replies = session.get(key).wait();
    if (!replies) return out;
    for (;;) {
      auto reply = replies->recv_for(10s);
      if (!reply || !*reply) return out;
      if (const qurel::Sample* sample = (*reply)->ok()) {
        const auto payload = sample->payload.to_bytes();
        out.emplace_back(payload.bytes().begin(), payload.bytes().end());
      }
    }
  }

  media_testing::MediaSessionPair pair_;
  std::unique_ptr<rt::Runtime> runtime_;
  const std::string track_ = "lidar0";
  std::optional<media_types::LidarSidecarChannel> channel_;
};

TEST_F(Sidecar, AnswersQueriesOnlyOnceACalibrationCameAndPublishesIt) {
  qurel::Subscriber masks = subscribe(mask_key("org", "robot", track_));
  qurel::Subscriber calibrations = subscribe(calib_key("org", "robot", track_));
  ASSERT_NO_FATAL_FAILURE(start(masks, std::nullopt));
  EXPECT_TRUE(get(pair_.robot(), calib_key("org", "robot", track_)).empty());

  channel_->send(std::make_unique<CalibrationPayload>(calibration()));
  const std::string expected = encode_calibration(calibration()).value();
  const std::vector<std::uint8_t> published = next(calibrations);
  EXPECT_EQ(std::string(published.begin(), published.end()), expected);
  EXPECT_EQ(get(pair_.robot(), calib_key("org", "robot", track_)), std::vector<std::string>{expected});
  EXPECT_TRUE(eventually([&] {
    return get(pair_.operator_side(), calib_key("org", "robot", track_)) == std::vector<std::string>{expected};
  }));
}

TEST_F(Sidecar, SealsBothDocumentsForTheirKeys) {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  const core::E2eCipher cipher(key);
  qurel::Subscriber masks = subscribe(mask_key("org", "robot", track_));
  ASSERT_NO_FATAL_FAILURE(start(masks, cipher));

  const std::vector<std::byte> runs{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{2}};
  channel_->send(LidarMaskMessage{.mask = runs, .frame_seq = 42, .capture_us = 5, .width = 2, .height = 1});
  const std::vector<std::uint8_t> envelope = next(masks);
  ASSERT_GE(envelope.size(), 4u);
  EXPECT_EQ(std::string(envelope.begin(), envelope.begin() + 4), "VLE1");  // unreadable without the key
  EXPECT_FALSE(core::E2eCipher(std::array<std::uint8_t, 32>{}).open(mask_key("org", "robot", track_), envelope));
  EXPECT_EQ(cipher.open(mask_key("org", "robot", track_), envelope).value(), encode_mask_packet(42, 5, 2, 1, 1, runs));

  channel_->send(std::make_unique<CalibrationPayload>(calibration()));
  std::vector<std::string> replies;
  ASSERT_TRUE(eventually([&] { return (replies = get(pair_.robot(), calib_key("org", "robot", track_))).size() == 1; }));
  const std::vector<std::uint8_t> sealed(replies[0].begin(), replies[0].end());
  const auto opened = cipher.open(calib_key("org", "robot", track_), sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), encode_calibration(calibration()).value());
}

TEST_F(Sidecar, EndsAndUndeclaresOnceEverySenderIsGone) {
  qurel::Subscriber masks = subscribe(mask_key("org", "robot", track_));
  ASSERT_NO_FATAL_FAILURE(start(masks, std::nullopt));
  channel_->send(std::make_unique<CalibrationPayload>(calibration()));
  ASSERT_TRUE(eventually([&] { return get(pair_.robot(), calib_key("org", "robot", track_)).size() == 1; }));
  channel_.reset();
  EXPECT_TRUE(eventually([&] { return get(pair_.robot(), calib_key("org", "robot", track_)).empty(); }));
}

}  // namespace
}  // namespace velko::robot_io::lidar_sidecar
