#include <velko/media/audio_manager.hpp>

#include <velko/media_testing/media_session_pair.hpp>
#include <velko/media_wire/chunk_header.hpp>
#include <velko/media_wire/message_kind.hpp>
#include <velko/network/network_state_signals.hpp>

#include <qurel/api/key_expr.hpp>
#include <qurel/api/liveliness.hpp>
#include <qurel/api/query.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velko::media {
namespace {

using namespace std::chrono_literals;
using qurel::test_support::eventually;

AudioTrackConfig track(std::string name, AudioSourceType source = AudioSourceType::Test,
                       std::optional<std::string> pipeline = std::nullopt) {
  return AudioTrackConfig{.name = std::move(name), .source_type = source, .pipeline = std::move(pipeline)};
}

TEST(AudioReservation, TruncatesTheBitrateThenRoundsUpSourceAndRepair) {
  AudioTrackConfig a = track("a");
  AudioTrackConfig b = track("b");
  AudioTrackConfig odd = track("odd");
  odd.bitrate_bps = 64'500;
  odd.repair_rate = 0;
  AudioTrackConfig third = track("third");
  third.bitrate_bps = 10'000;
  third.repair_rate = 1.0F / 3.0F;
  const struct {
    const char* name;
    std::vector<AudioTrackConfig> configs;
    std::uint32_t kbps;
  } rows[] = {
      {"no tracks", {}, 0},
      {"two of 64 kbit/s at 0.5", {a, b}, 192},
      {"64.5 kbit/s at 0 truncates", {odd}, 64},
      {"a fraction rounds up", {third}, 14},
  };
  for (const auto& row : rows) EXPECT_EQ(audio_reservation_kbps(row.configs), row.kbps) << row.name;
}

TEST(AudioManagerStart, WithoutTracksReservesNothingAndStartsNoThread) {
  qurel::log::CaptureSink sink;
  network::network_state::AUDIO_RESERVED_KBPS.store(77);
  media_testing::MediaSessionPair pair;
  AudioManager manager = AudioManager::start(pair.robot(), "org", "robot", {});
  EXPECT_EQ(network::network_state::AUDIO_RESERVED_KBPS.load(), 0u);
  EXPECT_TRUE(sink.contains("[audio] reserving 0 kbps of uplink across 0 track(s) (source + RLNC repair)"));
  EXPECT_EQ(manager.track_count(), 0u);
  manager.shutdown();
}

// Audio tracks on the robot's session, heard on the operator's.
class AudioTracks : public ::testing::Test {
 protected:
  void start(std::vector<AudioTrackConfig> configs) {
    manager_.emplace(AudioManager::start(pair_.robot(), "org", "robot", std::move(configs)));
  }
  qurel::Subscriber subscribe(const std::string& track) {
    return pair_.operator_side()
        .declare_subscriber(qurel::KeyExpr::try_from("velko/org/robot/audio/" + track))
        .with(qurel::FifoChannel{16384})
        .wait()
        .value();
  }
  // The next chunk's sequence on `audio`, repairs skipped.
  static std::optional<std::uint64_t> next_chunk(const qurel::Subscriber& audio) {
    for (;;) {
      auto sample = audio.handler()->recv_for(20s);
      if (!sample || !*sample) return std::nullopt;
      const auto payload = (*sample)->payload.to_bytes();
      auto header = media_wire::ChunkHeader::parse_typed(std::as_bytes(payload.bytes()), media_wire::MessageKind::AudioChunk);
      if (header) return header->packet_seq;
    }
  }
  bool alive(const std::string& track) const {
    auto replies = pair_.operator_side().liveliness().get(qurel::KeyExpr::try_from("velko/org/robot/audio/" + track + "/alive")).wait();
    if (!replies) return false;
    bool seen = false;
    while (auto reply = replies->recv_for(10s).value_or(std::nullopt)) seen = seen || reply->ok() != nullptr;
    return seen;
  }
  bool logged(const std::string& text) const { return sink_.contains(text); }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : sink_.lines()) n += line.text.find(text) != std::string::npos;
    return n;
  }

  qurel::log::CaptureSink sink_;
  media_testing::MediaSessionPair pair_;
  std::optional<AudioManager> manager_;
};

TEST_F(AudioTracks, AnnouncesTheTrackAndStreamsOnlyToASubscriberNumberingFromZero) {
  AudioTrackConfig config = track("mic");
  config.frame_ms = 2;  // 400 packets a second: the statistics line comes within seconds
  start({config});
  EXPECT_EQ(network::network_state::AUDIO_RESERVED_KBPS.load(), 96u);
  ASSERT_TRUE(eventually([&] { return alive("mic"); }, 20s));
  ASSERT_TRUE(eventually([&] { return logged("[audio mic] streaming opus"); }, 20s));
  EXPECT_FALSE(logged("frames, "));
  qurel::Subscriber audio = subscribe("mic");
  EXPECT_EQ(next_chunk(audio), 0u) << "frames before the subscriber took no sequence";
  ASSERT_TRUE(eventually([&] { return logged("[audio mic] 500 frames, "); }, 30s));
  // Counted were the frames offered: at 500 of them the publisher had sent 500.
  for (const auto& line : sink_.lines()) {
    if (line.text.find(" frames, ") != std::string::npos && line.text.find(" repairs, ") != std::string::npos) {
      EXPECT_TRUE(line.text.starts_with("[audio mic] 500 frames, 250 repairs, ")) << line.text;
      break;
    }
  }
  manager_->shutdown();
  EXPECT_TRUE(logged("[audio mic] shutting down"));
  // The token's withdrawal reaches the operator's side after the thread ended.
  EXPECT_TRUE(eventually([&] { return !alive("mic"); }, 20s));
}

TEST_F(AudioTracks, ACaptureThatEndsIsRestartedWithANewSenderFromSequenceZero) {
  AudioTrackConfig config = track("mic", AudioSourceType::Pipeline, "audiotestsrc is-live=true num-buffers=50");
  config.allow_missing = true;
  qurel::Subscriber audio = subscribe("mic");
  start({config});
  std::optional<std::uint64_t> previous;
  bool restarted = false;
  while (!restarted) {
    auto seq = next_chunk(audio);
    ASSERT_TRUE(seq) << "no chunk";
    restarted = previous && *seq == 0 && *previous > 0;
    previous = seq;
  }
  EXPECT_TRUE(logged("[audio mic] pipeline failed: audio pipeline 'mic' reached EOS — restarting in 2000 ms"));
  EXPECT_GE(count("[audio mic] pipeline: "), 2u);
}

TEST_F(AudioTracks, AFailedTrackWithoutAllowMissingEndsWhileTheOtherStreams) {
  qurel::Subscriber good = subscribe("good");
  start({track("bad", AudioSourceType::Pipeline, "audiotestsrc num-buffers=5"), track("good")});
  EXPECT_EQ(manager_->track_count(), 2u);
  ASSERT_TRUE(eventually([&] {
    return logged("[audio bad] pipeline failed and allow_missing=false: audio pipeline 'bad' reached EOS");
  }, 20s));
  const auto first = next_chunk(good);
  ASSERT_TRUE(first);
  const auto later = next_chunk(good);
  ASSERT_TRUE(later);
  EXPECT_GT(*later, *first);
  EXPECT_EQ(count("[audio bad] pipeline: "), 1u);
}

TEST_F(AudioTracks, AStopDuringTheBackoffEndsTheTrack) {
  AudioTrackConfig config = track("mic", AudioSourceType::Pipeline, "audiotestsrc ! no_such_element_here");
  config.allow_missing = true;
  start({config});
  ASSERT_TRUE(eventually([&] { return logged("[audio mic] pipeline failed: failed to parse audio pipeline for 'mic': "); }, 20s));
  manager_->shutdown();
  EXPECT_TRUE(logged("[audio mic] shutting down during restart backoff"));
  manager_->shutdown();  // the second does nothing
  manager_.reset();
}

TEST_F(AudioTracks, TheOsNameOfATrackThreadIsCutToFifteenBytes) {
  start({track("a-rather-long-track-name")});
  const auto os_names = [] {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    return names;
  };
  EXPECT_TRUE(eventually([&] {
    const auto names = os_names();
    return std::find(names.begin(), names.end(), "audio-a-rather-") != names.end();
  }));
  ASSERT_TRUE(eventually([&] { return logged("[audio a-rather-long-track-name] streaming opus"); }, 20s));
}

}  // namespace
}  // namespace velko::media
