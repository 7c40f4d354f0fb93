// The video receiver over a robot and an operator session: options, keyframe requests, the
// stereo query, the lifecycle of reads and close, and a decoder failure.
#include "encoded_clip.hpp"
#include "publisher_fixture.hpp"

#include <velko/core/session.hpp>
#include <velko/gst/init.hpp>
#include <velko/media/datagram_video_publisher.hpp>
#include <velko/media/video_receiver.hpp>
#include <velko/media_wire/whole_frame.hpp>

#include <qurel/api/queryable.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

namespace velko::media::video_receive {
namespace {

using namespace std::chrono_literals;
using media_testing::MediaSessionPair;
using qurel::test_support::eventually;

class VideoReceiverTest : public test::PublisherTest {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gst::init().has_value()); }

  void open_pair(const std::string& track) {
    test::PublisherTest::open_pair(track);
    session_ = std::make_shared<core::Session>(pair_->operator_core());
  }

  std::unique_ptr<VideoReceiver> open(const std::string& track, VideoReceiveOptions options = {},
                                      VideoReceiver::Clock::duration period = 1s) {
    auto opened = try_open(track, std::move(options), period);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text);
    return opened ? std::move(*opened) : nullptr;
  }
  std::expected<std::unique_ptr<VideoReceiver>, VideoReceiveError> try_open(const std::string& track,
                                                                           VideoReceiveOptions options,
                                                                           VideoReceiver::Clock::duration period = 1s) {
    return runtime_->block_on(VideoReceiver::open(session_, "robot", track, std::move(options), period));
  }
  std::expected<void, VideoReceiveError> close(VideoReceiver& receiver) { return runtime_->block_on(receiver.close()); }

  // A robot-side publisher of raw messages on the track's video key, with routes in place.
  qurel::Publisher robot_publisher(const std::string& key) {
    EXPECT_TRUE(MediaSessionPair::wait_for_subscriber(pair_->robot(), key));
    return pair_->robot().declare_publisher(qurel::KeyExpr::try_from(key)).wait().value();
  }

  std::shared_ptr<core::Session> session_;
};

TEST_F(VideoReceiverTest, RefusesBadOptionsBeforeSubscribing) {
  open_pair("options");
  auto empty_codec = try_open("options", {.codec = "", .decoder = std::nullopt, .max_queued_frames = std::nullopt});
  ASSERT_FALSE(empty_codec.has_value());
  EXPECT_EQ(empty_codec.error(), VideoReceiveError::invalid_options("unknown codec '' (supported: h264, h265, av1)"));

  auto no_queue = try_open("nothing", {.codec = " HEVC ", .decoder = std::nullopt, .max_queued_frames = 0});
  ASSERT_FALSE(no_queue.has_value());
  EXPECT_EQ(no_queue.error(), VideoReceiveError::invalid_options("max_queued_frames must be at least 1"));
  // Bounded negative check: no subscriber of the refused receiver ever appears.
  EXPECT_FALSE(MediaSessionPair::wait_for_subscriber(pair_->robot(), "velko/org/robot/video/nothing", 500ms));
}

TEST_F(VideoReceiverTest, AsksForKeyframesUntilOneArrivesThenOnlyWhenAsked) {
  open_pair("kf");
  const std::string video_key = "velko/org/robot/video/kf";
  auto requests = pair_->robot()
                      .declare_subscriber(qurel::KeyExpr::try_from(video_key + "/encoder"))
                      .with(qurel::FifoChannel{1024})
                      .wait()
                      .value();
  ASSERT_TRUE(MediaSessionPair::wait_for_subscriber(pair_->operator_side(), video_key + "/encoder"));
  auto count = std::make_shared<std::atomic<int>>(0);
  constexpr auto kRequest = media_wire::keyframe_request();
  auto drain = [&] {
    while (auto m = test::next_message(requests, 1ms)) {
      EXPECT_EQ(*m, std::vector<std::byte>(kRequest.begin(), kRequest.end()));
      count->fetch_add(1);
    }
  };
  const auto period = 50ms;
  auto receiver = open("kf", {}, period);
  ASSERT_TRUE(receiver);
  // The explicit request and the first tick, then one per period.
  EXPECT_TRUE(eventually([&] { drain(); return count->load() >= 4; }));

  auto frames = robot_publisher(video_key);
  std::vector<std::byte> keyframe;
  media_wire::WholeFrameHeader{.time_kind = media_wire::FrameTime::Capture, .flags = media_wire::frame_flags::keyframe,
                               .sequence = 1, .time_us = 0}
      .append(keyframe, std::vector<std::byte>{std::byte{0x01}});
  ASSERT_TRUE(frames.put(qurel::QBytes(std::span(reinterpret_cast<const std::uint8_t*>(keyframe.data()), keyframe.size())))
                  .wait());
  ASSERT_TRUE(eventually([&] { return receiver->shared().keyframe_seen.load(std::memory_order_acquire); }));
  // Every request put before the keyframe was seen arrives; after it, the ticks ask for nothing.
  const std::uint64_t sent = receiver->shared().keyframe_requests.load();
  ASSERT_TRUE(eventually([&] { drain(); return static_cast<std::uint64_t>(count->load()) >= sent; }));
  drain();
  count->store(0);
  std::this_thread::sleep_for(6 * period);  // bounded negative check: six periods
  drain();
  EXPECT_EQ(count->load(), 0);
  EXPECT_EQ(receiver->shared().keyframe_requests.load(), sent);

  ASSERT_TRUE(receiver->request_keyframe().has_value());
  ASSERT_TRUE(receiver->request_keyframe().has_value());
  EXPECT_TRUE(eventually([&] { drain(); return count->load() >= 2; }));
  std::this_thread::sleep_for(3 * period);
  drain();
  EXPECT_EQ(count->load(), 2);

  ASSERT_TRUE(close(*receiver).has_value());
  EXPECT_EQ(receiver->request_keyframe().error(), VideoReceiveError::closed("video receiver is closed"));
}

TEST_F(VideoReceiverTest, LearnsTheStereoFlagFromTheMetadataKey) {
  open_pair("stereo");
  const std::string meta_key = "velko/org/robot/video/stereo/meta";
  auto queryable = pair_->robot()
                       .declare_queryable(qurel::KeyExpr::try_from(meta_key))
                       .callback([meta_key](qurel::Query query) {
                         (void)query.reply(qurel::KeyExpr::try_from(meta_key), qurel::QBytes("{\"stereo\":true}")).wait();
                       })
                       .wait()
                       .value();
  // A get reaches the queryable only once its route is in place.
  ASSERT_TRUE(eventually([&] {
    auto got = runtime_->block_on(session_->get("robot/video/stereo/meta", 2s));
    return got && !got->empty();
  }));
  auto receiver = open("stereo");
  ASSERT_TRUE(receiver);
  EXPECT_TRUE(eventually([&] { return receiver->shared().stereo.load() == 1; }));
  ASSERT_TRUE(close(*receiver).has_value());
}

// A chunked publisher on the robot sending recorded H.264 frames.
class ReceiverWithPublisher : public VideoReceiverTest {
 protected:
  void start_publisher(const std::string& track) {
    datagram_video::DatagramVideoOptions options{.session = pair_->robot(),
                                                 .control_session = pair_->robot(),
                                                 .org = "org",
                                                 .robot = "robot",
                                                 .kind = "video",
                                                 .track = track,
                                                 .arq = {},
                                                 .auto_config = std::nullopt,
                                                 .cipher = std::nullopt,
                                                 .lidar_sidecar = std::nullopt};
    auto created = on_runtime([&] { return datagram_video::DatagramVideoPublisher::create(std::move(options)); });
    ASSERT_TRUE(created) << created.error();
    publisher_ = std::move(*created);
    ASSERT_TRUE(MediaSessionPair::wait_for_subscriber(pair_->robot(), "velko/org/robot/video/" + track));
  }
  void TearDown() override {
    if (publisher_) runtime_->block_on(publisher_->shutdown());
  }
  // Publishes `unit` and waits until the receiver completed it.
  void publish(const testing::AccessUnit& unit, const VideoReceiver& receiver) {
    const auto before = receiver.shared().frames.load();
    qurel_video::VideoFrame frame;
    frame.data.assign(reinterpret_cast<const std::byte*>(unit.data.data()),
                      reinterpret_cast<const std::byte*>(unit.data.data()) + unit.data.size());
    frame.keyframe = unit.keyframe;
    frame.capture_us = 5'000'000 + before;
    ASSERT_TRUE(on_runtime([&] { return publisher_->publish_frame(std::move(frame)); }));
    ASSERT_TRUE(eventually([&] { return receiver.shared().frames.load() > before; }));
  }

  std::unique_ptr<datagram_video::DatagramVideoPublisher> publisher_;
};

TEST_F(ReceiverWithPublisher, DeliversDecodedFramesThenClosesKeepingTheQueued) {
  open_pair("life");
  auto receiver = open("life", {.codec = "h264", .decoder = "   ", .max_queued_frames = std::nullopt});
  ASSERT_TRUE(receiver);
  start_publisher("life");
  auto units = testing::encode_clip(testing::kX264, 20, 160, 120);
  for (const auto& unit : units) publish(unit, *receiver);
  ASSERT_TRUE(eventually([&] { return receiver->shared().frames_decoded.load() == units.size(); }, 60s))
      << receiver->closed_message();
  EXPECT_EQ(receiver->shared().frames_dropped.load(), units.size() - 2);  // a queue of 2, nobody reading
  EXPECT_EQ(receiver->shared().keyframes.load(), 1u);

  auto first = receiver->recv(0ns);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->sequence, units.size() - 1);
  EXPECT_EQ(first->width, 160u);
  ASSERT_TRUE(close(*receiver).has_value());
  auto last = receiver->try_recv();
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ((*last)->sequence, units.size());
  EXPECT_EQ(receiver->try_recv().error(), VideoReceiveError::closed("video receiver is closed"));
  EXPECT_EQ(receiver->recv(0ns).error(), VideoReceiveError::closed("video receiver is closed"));
  EXPECT_TRUE(close(*receiver).has_value());
  EXPECT_EQ(receiver->shared().stereo.load(), ReceiverShared::kStereoUnknown);  // nobody answered
}

TEST_F(ReceiverWithPublisher, ADecoderFailureIsWhatReadsAndRequestsReport) {
  open_pair("broken");
  auto receiver = open("broken", {.codec = std::nullopt, .decoder = "avdec_nonexistent", .max_queued_frames = 4});
  ASSERT_TRUE(receiver);
  start_publisher("broken");
  auto units = testing::encode_clip(testing::kX264, 1, 64, 48);
  publish(units[0], *receiver);
  ASSERT_TRUE(eventually([&] { return receiver->shared().is_closed(); }, 60s));
  const std::string reason = receiver->closed_message();
  EXPECT_TRUE(reason.starts_with("build decode pipeline with avdec_nonexistent: ")) << reason;
  EXPECT_EQ(receiver->recv(std::nullopt).error(), VideoReceiveError::closed(reason));
  EXPECT_EQ(receiver->request_keyframe().error(), VideoReceiveError::closed(reason));
  EXPECT_TRUE(close(*receiver).has_value());
}

}  // namespace
}  // namespace velko::media::video_receive
