#include <velko/track_manager/status_channel.hpp>
#include <velko/track_manager/track_request.hpp>
#include <velko/track_manager/track_status.hpp>

#include <qurel/asio/asio.hpp>

#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <string>
#include <vector>

namespace track_records_test {

namespace asio = qurel::asio;
namespace {

using velko::track_manager::TrackRequest;
using velko::track_manager::TrackStatus;
using velko::track_settings::VideoReliability;

TEST(TrackRequestRead, ObjectAndArrayFormsGiveTheSameRecord) {
  const std::string object = R"({"action":"start","name":"front","source_type":"v4l2","gstreamer_pipeline":null,
      "v4l2_device":"/dev/video0","v4l2_capture_resolution":[1280,720],"shm_service":"svc",
      "stitch_sources":["a","b"],"stitch_layout":"h","ros_topic":"/cam","encoder":"x264enc","bitrate":1500,
      "fps":25,"passthrough":false,"stereo":true,"source_format":"mjpeg","keyframe_distance":2.5,
      "reliability":"datagram","allow_missing":false})";
  const std::string array = R"(["start","front","v4l2",null,"/dev/video0",[1280,720],"svc",["a","b"],"h","/cam",
      "x264enc",1500,25,false,true,"mjpeg",2.5,"datagram",false])";
  auto from_object = TrackRequest::from_json(object);
  auto from_array = TrackRequest::from_json(array);
  ASSERT_TRUE(from_object) << from_object.error().to_string();
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(*from_object, *from_array);

  const TrackRequest& r = *from_object;
  EXPECT_EQ(r.action, "start");
  EXPECT_EQ(r.name, "front");
  EXPECT_EQ(r.source_type, "v4l2");
  EXPECT_FALSE(r.gstreamer_pipeline);
  EXPECT_EQ(r.v4l2_capture_resolution, (std::array<std::uint32_t, 2>{1280, 720}));
  EXPECT_EQ(r.stitch_sources, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.bitrate, 1500U);
  EXPECT_EQ(r.fps, 25U);
  EXPECT_EQ(r.passthrough, false);
  EXPECT_EQ(r.stereo, true);
  EXPECT_EQ(r.keyframe_distance, 2.5);
  EXPECT_EQ(r.reliability, VideoReliability(VideoReliability::Datagram));
  EXPECT_EQ(r.allow_missing, false);
}

TEST(TrackRequestRead, AcceptsWhatTheProtocolAllows) {
  struct Case {
    const char* json;
    void (*check)(const TrackRequest&);
  };
  const Case cases[] = {
      // Only the required members: everything else stays absent (defaults come later).
      {R"({"action":"start","name":"t"})",
       [](const TrackRequest& r) {
         TrackRequest expected;
         expected.action = "start";
         expected.name = "t";
         EXPECT_EQ(r, expected);
       }},
      // null is absent; an unknown member is skipped with its nested value; a stop reads all.
      {R"({"action":"stop","name":"t","bitrate":null,"extra":{"deep":[1,{"x":null}]},"fps":10})",
       [](const TrackRequest& r) {
         EXPECT_EQ(r.action, "stop");
         EXPECT_FALSE(r.bitrate);
         EXPECT_EQ(r.fps, 10U);
       }},
      // "velko" and the object form of a word are reliability words.
      {R"({"action":"start","name":"t","reliability":"velko"})",
       [](const TrackRequest& r) { EXPECT_EQ(r.reliability, VideoReliability(VideoReliability::Automatic)); }},
      {R"({"action":"start","name":"t","reliability":{"mixed":null}})",
       [](const TrackRequest& r) { EXPECT_EQ(r.reliability, VideoReliability(VideoReliability::Mixed)); }},
      // A whole keyframe distance is a number like any other; white space may follow.
      {"{\"action\":\"start\",\"name\":\"t\",\"keyframe_distance\":-1}\n  ",
       [](const TrackRequest& r) { EXPECT_EQ(r.keyframe_distance, -1.0); }},
      // The action is not judged while reading: "Start" is read as it stands.
      {R"({"action":"Start","name":"t"})", [](const TrackRequest& r) { EXPECT_EQ(r.action, "Start"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto request = TrackRequest::from_json(c.json);
    ASSERT_TRUE(request) << request.error().to_string();
    c.check(*request);
  }
}

TEST(TrackRequestRead, RefusesWithTheReadersText) {
  const std::string nineteen_minus_one = R"(["start","t",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])";
  const std::string nineteen_plus_one = R"(["start","t",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])";
  struct Case {
    std::string json;
    std::string error;  // the whole display text
  };
  const Case cases[] = {
      {nineteen_minus_one, "invalid length 18, expected struct TrackRequest with 19 elements at line 1 column 1"},
      {nineteen_plus_one, "invalid length 20, expected struct TrackRequest with 19 elements at line 1 column 1"},
      {R"("start")", "invalid type: string \"start\", expected struct TrackRequest at line 1 column 1"},
      {R"({"action":"start","name":"t","bitrate":2000.5})",
       "invalid type: floating point `2000.5`, expected u32 at line 1 column 40"},
      {R"({"action":"start","name":"t","bitrate":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 40"},
      {R"({"action":"start","name":"t","fps":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
      {R"({"action":"start","name":"a","name":"b"})", "duplicate field `name` at line 1 column 30"},
      {R"({"action":"start"})", "missing field `name` at line 1 column 1"},
      {R"({"source_type":"v4l2"})", "missing field `action` at line 1 column 1"},
      {R"({"action":"start","name":"t","reliability":"Fast"})",
       "unknown variant `Fast`, expected one of `legacy`, `reliable`, `best_effort`, `mixed`, `datagram`, `velko`, "
       "`automatic` at line 1 column 44"},
      {R"({"action":"start","name":"t","v4l2_capture_resolution":[1,2,3]})",
       "invalid length 3, expected a tuple of size 2 at line 1 column 56"},
      {R"({"action":"start","name":"t","v4l2_capture_resolution":[1,-2]})",
       "invalid value: integer `-2`, expected u32 at line 1 column 59"},
      {R"({"action":"start","name":"t","stitch_sources":["a",3]})",
       "invalid type: integer `3`, expected a string at line 1 column 52"},
      {R"({"action":"start","name":"t","passthrough":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 44"},
      {R"(["start",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid type: unit value, expected a string at line 1 column 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto request = TrackRequest::from_json(c.json);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().to_string(), c.error);
  }
  // Text after the value, and text that is no JSON at all, are refused by the parser.
  EXPECT_FALSE(TrackRequest::from_json(R"({"action":"start","name":"t"} {})"));
  EXPECT_FALSE(TrackRequest::from_json("\xff"));
  EXPECT_FALSE(TrackRequest::from_json(""));
}

TEST(TrackStatusWrite, CompactMembersInOrderAndAbsentOnesLeftOut) {
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  TrackStatus plain = TrackStatus::create("t", "running", std::nullopt);
  const auto after = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_GE(plain.timestamp, before);
  EXPECT_LE(plain.timestamp, after);
  EXPECT_EQ(plain.to_json().value(), fmt::format(R"({{"track":"t","status":"running","timestamp":{}}})", plain.timestamp));

  TrackStatus full = TrackStatus::create("cam \"1\"", "reconnecting", "stalled");
  full.message = "Waiting 3s for /dev/video0";
  full.timestamp = 42;
  EXPECT_EQ(full.to_json().value(),
            R"({"track":"cam \"1\"","status":"reconnecting","error":"stalled","message":"Waiting 3s for /dev/video0","timestamp":42})");

  TrackStatus bad = TrackStatus::create(std::string("t\xff"), "error", std::nullopt);
  EXPECT_FALSE(bad.to_json());
}

TEST(StatusChannel, HoldsSixtyFourAndQueuesTheTwoWays) {
  using namespace velko::track_manager;
  auto [tx, rx] = make_status_channel();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(tx.try_send(TrackStatus::create("t", "running", std::nullopt)));
  EXPECT_FALSE(tx.try_send(TrackStatus::create("t", "running", std::nullopt)));

  asio::io_context io;
  bool waiting_done = false;
  bool stopped_done = false;
  const auto spawn = [&](TrackStatus status, bool& done) {
    asio::co_spawn(io, queue_status(tx, std::move(status)), [&done](std::exception_ptr e) {
      EXPECT_EQ(e, nullptr);
      done = true;
    });
  };
  // A wait update on a full channel is dropped at once; a final word waits for room.
  spawn(TrackStatus::create("t", status_word::waiting_for_keyframe, std::nullopt), waiting_done);
  spawn(TrackStatus::create("t", status_word::stopped, std::nullopt), stopped_done);
  io.poll();
  EXPECT_TRUE(waiting_done);
  EXPECT_FALSE(stopped_done);

  ASSERT_TRUE(rx.try_receive().value());
  io.restart();
  while (!stopped_done && io.run_one() > 0) {
  }
  ASSERT_TRUE(stopped_done);
  std::vector<std::string> words;
  while (auto status = rx.try_receive().value()) words.push_back(status->status);
  ASSERT_EQ(words.size(), 64U);
  EXPECT_EQ(words.back(), "stopped");
  EXPECT_EQ(std::count(words.begin(), words.end(), "waiting_for_keyframe"), 0);
}

TEST(StatusChannel, AClosedChannelRefusesQuietly) {
  using namespace velko::track_manager;
  auto [tx, rx] = make_status_channel();
  { auto gone = std::move(rx); }
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, queue_status(tx, TrackStatus::create("t", "error", "boom")), [&done](std::exception_ptr e) {
    EXPECT_EQ(e, nullptr);
    done = true;
  });
  io.run();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace track_records_test
