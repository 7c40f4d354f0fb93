// The robot state tasks between two peer sessions over loopback: the first runs the tasks on an
// executor with one thread, the second subscribes and queries as an operator would.
#include <velko/network/internal/state_entities.hpp>
#include <velko/network/state.hpp>

#include <velko/core/e2e.hpp>
#include <velko/core/json_write.hpp>
#include <velko/core/test_support/loopback_pair.hpp>

#include <qurel/api/key_expr.hpp>
#include <qurel/api/matching.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/query.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/test_support/eventually.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace state_test {
namespace {

using namespace std::chrono_literals;
using qurel::test_support::eventually;
using velko::core::test_support::LoopbackPair;
namespace state = velko::network::state;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes payload_bytes(const qurel::QBytes& payload) {
  const auto contiguous = payload.to_bytes();
  return Bytes(contiguous.bytes().begin(), contiguous.bytes().end());
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// What a subscriber of the second session received, with the arrival instants.
class Arrivals {
 public:
  void add(Bytes payload) {
    std::lock_guard lock(mutex_);
    samples_.push_back({Clock::now(), std::move(payload)});
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  std::vector<Clock::time_point> times() const {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> out;
    for (const auto& sample : samples_) out.push_back(sample.first);
    return out;
  }
  std::vector<Bytes> payloads() const {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> out;
    for (const auto& sample : samples_) out.push_back(sample.second);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, Bytes>> samples_;
};

class StateTasks : public ::testing::Test {
 protected:
  StateTasks() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~StateTasks() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // A subscriber of the second session on `key`, with the route from the first in place.
  std::shared_ptr<Arrivals> subscribe(const std::string& key) {
    auto arrivals = std::make_shared<Arrivals>();
    auto subscriber = pair_.second()
                          .declare_subscriber(qurel::KeyExpr::try_from(key))
                          .callback([arrivals](const qurel::Sample& sample) { arrivals->add(payload_bytes(sample.payload)); })
                          .wait();
    EXPECT_TRUE(subscriber.has_value());
    if (subscriber) subscribers_.push_back(std::move(*subscriber));
    EXPECT_TRUE(LoopbackPair::wait_for_subscriber(pair_.first(), key));
    return arrivals;
  }

  // The payloads of the value replies to one get of the second session.
  std::vector<Bytes> get(std::string_view selector) {
    auto replies = pair_.second().get(selector).wait();
    EXPECT_TRUE(replies.has_value());
    std::vector<Bytes> out;
    if (!replies) return out;
    while (auto reply = replies->recv()) {
      if (const qurel::Sample* sample = reply->ok()) out.push_back(payload_bytes(sample->payload));
    }
    return out;
  }

  // Waits until a get is answered (the queryable's declaration reached the second session).
  std::vector<Bytes> answered_get(std::string_view selector) {
    std::vector<Bytes> replies;
    EXPECT_TRUE(eventually([&] { return !(replies = get(selector)).empty(); }));
    return replies;
  }

  // A put on `key` from the first session that the subscriber sees after whatever the first
  // published on it before: once it arrived, so did they. (Waiting for any new arrival was not
  // enough: a publication still on its way is one, and it came before the barrier.)
  void barrier(const std::shared_ptr<Arrivals>& arrivals, const std::string& key) {
    ASSERT_TRUE(pair_.first().put(qurel::KeyExpr::try_from(key), qurel::QBytes("barrier")).wait());
    ASSERT_TRUE(eventually([&] {
      const std::vector<Bytes> payloads = arrivals->payloads();
      return std::find(payloads.begin(), payloads.end(), bytes_of("barrier")) != payloads.end();
    }));
    EXPECT_EQ(arrivals->payloads().back(), bytes_of("barrier")) << "nothing came after the barrier";
  }

  void hold_executor(std::chrono::milliseconds stall, std::promise<Clock::time_point>& ended) {
    boost::asio::post(io_, [stall, &ended] {
      std::this_thread::sleep_for(stall);
      ended.set_value(Clock::now());
    });
  }

  LoopbackPair pair_;
  std::vector<qurel::Subscriber> subscribers_;

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST_F(StateTasks, OneShotPublishesOnceAndAnswersQueriesOnTheKeyAndOnPatterns) {
  const std::string key = "velko/o1/r1/video/front/caps";
  const nlohmann::json caps = {{"width", 1280}, {"codec", "h264"}};
  const Bytes text = bytes_of(R"({"codec":"h264","width":1280})");
  const auto arrivals = subscribe(key);

  const auto task = state::spawn_json_state(executor(), pair_.first(), key, caps);
  ASSERT_TRUE(eventually([&] { return arrivals->count() == 1; }));
  EXPECT_EQ(arrivals->payloads().front(), text);

  EXPECT_EQ(answered_get(key), std::vector<Bytes>{text});
  EXPECT_EQ(get("velko/o1/r1/**"), std::vector<Bytes>{text});
  EXPECT_EQ(get("velko/o1/*/video/front/caps"), std::vector<Bytes>{text});
  barrier(arrivals, key);
  EXPECT_EQ(arrivals->count(), 2u) << "the document was published once, then only the barrier came";
  EXPECT_FALSE(task.is_finished());
  task.abort();
}

TEST_F(StateTasks, SealedRepliesCarryFreshEnvelopesOfTheSameDocument) {
  const std::string key = "velko/o1/r1/video/front/meta";
  const velko::core::E2eCipher cipher = *velko::core::E2eCipher::from_base64(velko::core::E2eCipher::generate_key_base64());
  const Bytes document = bytes_of(R"({"track":"front"})");

  const auto task = state::spawn_bytes_state(executor(), pair_.first(), key, document, cipher);
  const std::vector<Bytes> first = answered_get(key);
  const std::vector<Bytes> second = get(key);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0], second[0]) << "each reply is sealed afresh";
  EXPECT_NE(first[0], document);
  for (const Bytes& envelope : {first[0], second[0]}) {
    const auto opened = cipher.open(key, envelope);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(*opened, document);
  }
  EXPECT_FALSE(cipher.open("velko/o1/r1/video/rear/meta", first[0]).has_value()) << "bound to its key";
  task.abort();
}

TEST_F(StateTasks, PeriodicPublishesAtOnceAndServesQueries) {
  const std::string key = "velko/o1/r1/lidar/top/config";
  const auto arrivals = subscribe(key);
  // A period far beyond the test: the publication that arrives is the immediate one.
  const auto task = state::spawn_periodic_json_state(executor(), pair_.first(), key, {{"beams", 64}}, 1h);
  ASSERT_TRUE(eventually([&] { return arrivals->count() == 1; }));
  EXPECT_EQ(arrivals->payloads().front(), bytes_of(R"({"beams":64})"));
  EXPECT_EQ(answered_get(key), std::vector<Bytes>{bytes_of(R"({"beams":64})")});
  task.abort();
}

TEST_F(StateTasks, PeriodicKeepsToItsGridAndSkipsTheTicksAStallMissed) {
  const std::string key = "velko/o1/r1/periodic";
  constexpr auto period = 200ms;
  const auto arrivals = subscribe(key);
  const Clock::time_point spawned = Clock::now();
  const auto task = state::spawn_periodic_json_state(executor(), pair_.first(), key, {{"n", 1}}, period);
  ASSERT_TRUE(eventually([&] { return arrivals->count() >= 3; }));
  const std::vector<Clock::time_point> before = arrivals->times();
  for (std::size_t k = 0; k < before.size(); ++k) {
    EXPECT_GE(before[k] - spawned, k * period) << "publication " << k << " came before its place on the grid";
  }

  std::promise<Clock::time_point> stall_ended;
  hold_executor(1s, stall_ended);
  const Clock::time_point end = stall_ended.get_future().get();
  // Publications go on after the stall; once one arrived past the window, the window is whole.
  ASSERT_TRUE(eventually([&] { return arrivals->times().back() >= end + period; }));
  std::size_t in_window = 0;
  for (const Clock::time_point at : arrivals->times()) in_window += at >= end && at < end + period ? 1 : 0;
  EXPECT_LE(in_window, 2u) << "the five ticks the stall missed came in a burst";
  task.abort();
}

// Refuses every queryable; keeps a matching listener of each publisher it declares, whose
// channel closes when that publisher is undeclared.
class RefusingQueryables final : public state::internal::StateEntities {
 public:
  qurel::QResult<qurel::Publisher> declare_publisher(const qurel::Session& session,
                                                     std::string_view key) const override {
    auto publisher = state::internal::session_entities()->declare_publisher(session, key);
    if (publisher) {
      auto listener = publisher->matching_listener().wait();
      EXPECT_TRUE(listener.has_value());
      if (listener) listener_->emplace(std::move(*listener));
    }
    return publisher;
  }
  qurel::QResult<qurel::Queryable> declare_queryable(const qurel::Session&, std::string_view) const override {
    return std::unexpected(QERR("refused by the test"));
  }

  // The publisher's listener channel closed: the publisher was undeclared.
  bool publisher_undeclared() const {
    if (!listener_->has_value()) return false;
    for (;;) {
      const auto status = (*listener_)->handler().try_recv();
      if (!status) return status.error().is<qurel::FifoChannelClosed>();
      if (!*status) return false;
    }
  }

 private:
  std::shared_ptr<std::optional<qurel::MatchingListener>> listener_ =
      std::make_shared<std::optional<qurel::MatchingListener>>();
};

TEST_F(StateTasks, RefusedQueryableEndsTheTaskAfterTheOneShotPublicationOnly) {
  struct Row {
    const char* name;
    bool periodic;
    std::size_t publications;
  };
  for (const Row& row : {Row{"one-shot", false, 1}, Row{"periodic", true, 0}}) {
    SCOPED_TRACE(row.name);
    const std::string key = std::string("velko/o1/r1/refused/") + row.name;
    const auto arrivals = subscribe(key);
    const auto entities = std::make_shared<RefusingQueryables>();
    qurel::log::CaptureSink logs;
    const auto task =
        row.periodic
            ? state::internal::spawn_periodic_bytes_state(entities, executor(), pair_.first(), key, bytes_of("doc"),
                                                          200ms, std::nullopt)
            : state::internal::spawn_bytes_state(entities, executor(), pair_.first(), key, bytes_of("doc"),
                                                 std::nullopt);
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
    EXPECT_TRUE(eventually([&] { return entities->publisher_undeclared(); }));
    EXPECT_TRUE(logs.contains("Failed to declare state queryable for " + key + ": refused by the test"));
    barrier(arrivals, key);
    EXPECT_EQ(arrivals->count(), row.publications + 1) << "publications before the barrier";
    if (row.publications == 1) {
      EXPECT_EQ(arrivals->payloads().front(), bytes_of("doc"));
    }
  }
}

TEST_F(StateTasks, InvalidKeyEndsTheTaskWithTheSessionsReason) {
  qurel::log::CaptureSink logs;
  const auto one_shot = state::spawn_json_state(executor(), pair_.first(), "velko/o1//caps", {{"a", 1}});
  const auto periodic = state::spawn_periodic_json_state(executor(), pair_.first(), "velko/o1//config", {}, 200ms);
  ASSERT_TRUE(eventually([&] { return one_shot.is_finished() && periodic.is_finished(); }));
  std::vector<std::string> lines;
  for (const auto& line : logs.lines()) {
    if (line.target == "velko_network::state") lines.push_back(line.text);
  }
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string key : {"velko/o1//caps", "velko/o1//config"}) {
    const std::string prefix = "Failed to declare state publisher for " + key + ": ";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.starts_with(prefix) && line.size() > prefix.size(); }))
        << prefix;
  }
}

TEST_F(StateTasks, DocumentThatCannotBeWrittenIsServedEmpty) {
  const std::string key = "velko/o1/r1/video/front/meta";
  qurel::log::CaptureSink logs;
  const auto task = state::spawn_json_state(executor(), pair_.first(), key, {{"name", "\xff"}});
  EXPECT_EQ(answered_get(key), std::vector<Bytes>{Bytes{}});
  EXPECT_TRUE(logs.contains("Failed to serialize state for " + key + ": "));
  task.abort();
}

TEST_F(StateTasks, AbortEndsTheTaskAndUndeclaresItsQueryable) {
  const std::string key = "velko/o1/r1/video/front/calibration";
  const auto task = state::spawn_bytes_state(executor(), pair_.first(), key, bytes_of("calibration"));
  ASSERT_EQ(answered_get(key), std::vector<Bytes>{bytes_of("calibration")});
  task.abort();
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_TRUE(eventually([&] { return get(key).empty(); }));
}

TEST_F(StateTasks, CapabilitiesAreServedOnTheRobotsKey) {
  const std::vector<state::CapabilityTrack> tracks = {{.name = "front", .source_type = "v4l2", .encoder = "x264"}};
  const auto task = state::spawn_robot_capabilities_state(executor(), pair_.first(), "o1", "r1", tracks);
  const auto expected = velko::core::json::write(state::capabilities_document("r1", tracks));
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(answered_get("velko/o1/r1/capabilities"), std::vector<Bytes>{bytes_of(*expected)});
  task.abort();
}

TEST(CapabilitiesDocument, ListsTheTracksInOrderWithLidarMembersForEach) {
  const state::CapabilityTrack lidar{.name = "top",
                                     .source_type = "lidar_pcd",
                                     .encoder = "x264",
                                     .has_extrinsics = true,
                                     .lidar_sensor = "os1-64",
                                     .lidar_width = 1024,
                                     .lidar_height = 64,
                                     .lidar_fps = 10,
                                     .lidar_range_bits = 16,
                                     .has_lidar_beam_altitudes = true};
  const state::CapabilityTrack camera{.name = "front",
                                      .source_type = "v4l2",
                                      .encoder = "vaapih264",
                                      .stereo = true,
                                      .depth_for = "rear",
                                      .has_intrinsics = true,
                                      .lidar_width = 640};
  const std::string features =
      R"("features":{"camera_calibration_query":true,"camera_caps_query":true,"heartbeat_transport_health":true,)"
      R"("lidar_calibration_query":true,"lidar_config_query":true,"track_meta_query":true})";
  struct Row {
    const char* name;
    std::vector<state::CapabilityTrack> tracks;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"no tracks", {}, "{" + features + R"(,"robot":"r1","tracks":[],"version":1})"},
      {"lidar, then camera",
       {lidar, camera},
       "{" + features + R"(,"robot":"r1","tracks":[)" +
           R"({"depth_for":null,"encoder":"x264","has_extrinsics":true,"has_intrinsics":false,)" +
           R"("lidar":{"enabled":true,"fps":10,"has_beam_altitudes":true,"height":64,"range_bits":16,)" +
           R"("sensor":"os1-64","width":1024},"name":"top","source_type":"lidar_pcd","stereo":false},)" +
           R"({"depth_for":"rear","encoder":"vaapih264","has_extrinsics":false,"has_intrinsics":true,)" +
           R"("lidar":{"enabled":false,"fps":null,"has_beam_altitudes":false,"height":null,"range_bits":null,)" +
           R"("sensor":null,"width":640},"name":"front","source_type":"v4l2","stereo":true}],"version":1})"},
      {"a source type that only starts like lidar",
       {{.name = "l2", .source_type = "lidar_pcd2", .encoder = "e"}},
       "{" + features + R"(,"robot":"r1","tracks":[{"depth_for":null,"encoder":"e","has_extrinsics":false,)" +
           R"("has_intrinsics":false,"lidar":{"enabled":false,"fps":null,"has_beam_altitudes":false,"height":null,)" +
           R"("range_bits":null,"sensor":null,"width":null},"name":"l2","source_type":"lidar_pcd2","stereo":false}],)" +
           R"("version":1})"},
  };
  for (const Row& row : rows) {
    const auto text = velko::core::json::write(state::capabilities_document("r1", row.tracks));
    ASSERT_TRUE(text.has_value()) << row.name;
    EXPECT_EQ(*text, row.text) << row.name;
  }
}

}  // namespace
}  // namespace state_test
