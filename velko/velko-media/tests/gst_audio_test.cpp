#include <velko/media/audio_manager.hpp>
#include <velko/media/audio_types.hpp>
#include <velko/media/gst_audio.hpp>

#include <qurel/log/capture_sink.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace velko::media {
namespace {

using namespace std::chrono_literals;
using qurel::test_support::eventually;

TEST(AudioWords, SourceTypesAndCodecsAreTrimmedAndCaseFolded) {
  const struct {
    const char* word;
    std::optional<AudioSourceType::Value> kind;
  } sources[] = {
      {" PulseAudio ", AudioSourceType::Pulse}, {"PIPEWIRE", AudioSourceType::Pulse}, {"", AudioSourceType::Auto},
      {"   ", AudioSourceType::Auto},           {"alsa", AudioSourceType::Alsa},      {"GStreamer", AudioSourceType::Pipeline},
      {"testsrc", AudioSourceType::Test},       {"jack", std::nullopt},
  };
  for (const auto& row : sources) {
    auto kind = AudioSourceType::from_str(row.word);
    ASSERT_EQ(kind.has_value(), row.kind.has_value()) << row.word;
    if (row.kind) {
      EXPECT_EQ(*kind, *row.kind) << row.word;
    }
  }
  EXPECT_EQ(AudioSourceType::from_str(" JACK").error(),
            "unknown audio source_type 'jack' (supported: auto, alsa, pulse, pipeline, test)");
  EXPECT_EQ(AudioCodec::from_str("Audio/Opus").value(), AudioCodec::Opus);
  EXPECT_EQ(AudioCodec::from_str("").error(), "unknown audio codec '' (supported: opus)");
}

TEST(AudioCapsJson, IsCompactInItsKeyOrder) {
  EXPECT_EQ(to_json(AudioCaps{.sample_rate = 48000, .frame_ms = 20, .bitrate_bps = 64000, .channels = 2}),
            R"({"codec":"opus","sample_rate":48000,"channels":2,"frame_ms":20,"bitrate_bps":64000})");
}

AudioTrackConfig track(AudioSourceType source, std::optional<std::string> device = std::nullopt,
                       std::optional<std::string> pipeline = std::nullopt) {
  return AudioTrackConfig{.name = "mic", .source_type = source, .device = std::move(device), .pipeline = std::move(pipeline)};
}

constexpr std::string_view kTail =
    " ! queue max-size-buffers=8 max-size-bytes=0 max-size-time=0 leaky=downstream ! audioconvert ! audioresample ! "
    "audio/x-raw,rate=48000,channels=[1,2] ! opusenc bitrate=64000 frame-size=20 inband-fec=false dtx=false "
    "audio-type=generic ! appsink name=audio_appsink emit-signals=false sync=false max-buffers=1 drop=true";

TEST(AudioLaunchText, ComposesSourceQueueCapsAndEncoder) {
  EXPECT_EQ(audio_launch_text(track(AudioSourceType::Auto)).value(),
            "autoaudiosrc ! queue max-size-buffers=8 max-size-bytes=0 max-size-time=0 leaky=downstream ! audioconvert ! "
            "audioresample ! audio/x-raw,rate=48000,channels=[1,2] ! opusenc bitrate=64000 frame-size=20 "
            "inband-fec=false dtx=false audio-type=generic ! appsink name=audio_appsink emit-signals=false sync=false "
            "max-buffers=1 drop=true");
  const struct {
    const char* name;
    AudioTrackConfig config;
    std::string source;
  } rows[] = {
      {"auto ignores a device", track(AudioSourceType::Auto, "hw:0"), "autoaudiosrc"},
      {"test ignores a device", track(AudioSourceType::Test, "hw:0"), "audiotestsrc is-live=true wave=sine freq=440"},
      {"alsa device", track(AudioSourceType::Alsa, "hw:1,0"), R"(alsasrc device="hw:1,0")"},
      {"alsa without device", track(AudioSourceType::Alsa), "alsasrc"},
      {"pulse device", track(AudioSourceType::Pulse, "alsa_input.usb-mic"), R"(pulsesrc device="alsa_input.usb-mic")"},
      {"fragment loses trailing link marks", track(AudioSourceType::Pipeline, std::nullopt, "alsasrc ! audioconvert !  "),
       "alsasrc ! audioconvert"},
      {"fragment of link marks only", track(AudioSourceType::Pipeline, std::nullopt, " !! "), ""},
  };
  for (const auto& row : rows) EXPECT_EQ(audio_launch_text(row.config).value(), row.source + std::string(kTail)) << row.name;

  AudioTrackConfig fec = track(AudioSourceType::Auto);
  fec.inband_fec = true;
  EXPECT_TRUE(audio_launch_text(fec).value().find("inband-fec=true dtx=false audio-type=generic packet-loss-percentage=5 ! appsink") !=
              std::string::npos);
  AudioTrackConfig mono = track(AudioSourceType::Auto);
  mono.channels = 1;
  mono.sample_rate = 16000;
  EXPECT_TRUE(audio_launch_text(mono).value().find(" ! audio/x-raw,rate=16000,channels=1 ! ") != std::string::npos);
}

TEST(AudioLaunchText, RefusesABlankFragmentAndDevicesThatWouldEscapeTheirQuotes) {
  EXPECT_EQ(audio_launch_text(track(AudioSourceType::Pipeline, std::nullopt, "  \t ")).error(),
            "audio track 'mic' uses source_type=pipeline but no `pipeline` string was set");
  EXPECT_FALSE(audio_launch_text(track(AudioSourceType::Pipeline)));
  for (const char* device : {R"(hw:0" ! filesink location="/tmp/x)", "hw\\0", "hw\n0"}) {
    EXPECT_EQ(audio_launch_text(track(AudioSourceType::Alsa, device)).error(),
              "audio track 'mic': device name must not contain quotes, backslashes or control characters")
        << device;
    EXPECT_FALSE(audio_launch_text(track(AudioSourceType::Pulse, device))) << device;
  }
  auto marks_only = AudioPipeline::create(track(AudioSourceType::Pipeline, std::nullopt, "!"));
  ASSERT_FALSE(marks_only);
  EXPECT_TRUE(marks_only.error().starts_with("failed to parse audio pipeline for 'mic': ")) << marks_only.error();
}

// A started capture and its frames.
class AudioCapture : public ::testing::Test {
 protected:
  AudioTrackHandle start(AudioTrackConfig config) {
    auto backend = build_backend(config);
    EXPECT_TRUE(backend) << backend.error();
    backend_.emplace(std::move(*backend));
    auto handle = backend_->start();
    EXPECT_TRUE(handle) << handle.error();
    return std::move(*handle);
  }
  static AudioFrame next(AudioTrackHandle& handle) {
    auto frame = handle.frames.receive_blocking(std::chrono::steady_clock::now() + 20s);
    EXPECT_TRUE(frame && *frame) << "no frame";
    return frame && *frame ? std::move(**frame) : AudioFrame{};
  }
  std::string poll_until_failure() {
    std::string failure;
    EXPECT_TRUE(eventually([&] {
      auto health = backend_->poll_health();
      if (!health) failure = health.error();
      return !health;
    }, 20s));
    return failure;
  }

  qurel::log::CaptureSink sink_;
  std::optional<AudioBackend> backend_;
};

// The tone is mono: the caps range lets it through as one channel, no upmix.
TEST_F(AudioCapture, ATestTrackStreamsOpusPacketsWithCaptureTimes) {
  AudioTrackHandle handle = start(track(AudioSourceType::Test));
  EXPECT_EQ(handle.caps, (AudioCaps{.sample_rate = 48000, .frame_ms = 20, .bitrate_bps = 64000, .channels = 1}));
  EXPECT_TRUE(sink_.contains("[audio mic] streaming opus 48000 Hz / 1 ch / 20 ms @ 64000 bps"));
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  for (int i = 0; i < 3; ++i) {
    AudioFrame frame = next(handle);
    EXPECT_FALSE(frame.data.empty());
    ASSERT_TRUE(frame.capture_us);
    EXPECT_GT(*frame.capture_us, before - 10'000'000);
  }
  EXPECT_TRUE(backend_->poll_health());
}

TEST_F(AudioCapture, AMonoTrackStreams) {
  AudioTrackConfig mono = track(AudioSourceType::Test);
  mono.channels = 1;
  AudioTrackHandle handle = start(mono);
  EXPECT_EQ(handle.caps.channels, 1);
  EXPECT_FALSE(next(handle).data.empty());
  EXPECT_TRUE(backend_->poll_health());
}

TEST_F(AudioCapture, AStereoSourceStreamsTwoChannels) {
  AudioTrackHandle handle =
      start(track(AudioSourceType::Pipeline, std::nullopt, "audiotestsrc is-live=true ! audio/x-raw,channels=2"));
  EXPECT_EQ(handle.caps, (AudioCaps{.sample_rate = 48000, .frame_ms = 20, .bitrate_bps = 64000, .channels = 2}));
  EXPECT_FALSE(sink_.contains("negotiated down"));
  EXPECT_FALSE(next(handle).data.empty());
}

TEST_F(AudioCapture, AMonoSourceOnAStereoTrackStreamsOneChannel) {
  AudioTrackHandle handle =
      start(track(AudioSourceType::Pipeline, std::nullopt, "audiotestsrc is-live=true ! audio/x-raw,channels=1 !"));
  EXPECT_EQ(handle.caps.channels, 1);
  EXPECT_TRUE(sink_.contains(
      "[audio mic] configured for 2 channel(s), streaming 1 — source negotiated down; no upmix performed"));
  EXPECT_FALSE(next(handle).data.empty());
}

TEST_F(AudioCapture, ASourceThatNeverNegotiatesGivesTheConfiguredValuesAfterThreeSeconds) {
  AudioTrackConfig config = track(AudioSourceType::Pipeline, std::nullopt, "audiotestsrc ! valve drop=true");
  config.sample_rate = 24000;
  config.channels = 1;
  const auto started = std::chrono::steady_clock::now();
  AudioTrackHandle handle = start(config);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(handle.caps, (AudioCaps{.sample_rate = 24000, .frame_ms = 20, .bitrate_bps = 64000, .channels = 1}));
  EXPECT_TRUE(sink_.contains("[audio mic] encoder did not negotiate caps within 3000 ms — publishing configured "
                             "values; channel count may be wrong"));
}

TEST_F(AudioCapture, AStalledConsumerLosesPacketsLoggedAtTheFirstAndEveryFiftieth) {
  AudioTrackHandle handle = start(track(AudioSourceType::Test));
  ASSERT_TRUE(eventually([&] { return sink_.contains("[audio mic] frame channel full, dropped 100 frames total"); }, 30s));
  EXPECT_TRUE(sink_.contains("[audio mic] frame channel full, dropped 1 frames total"));
  EXPECT_TRUE(sink_.contains("[audio mic] frame channel full, dropped 50 frames total"));
  EXPECT_FALSE(sink_.contains("dropped 2 frames total"));
  EXPECT_FALSE(sink_.contains("dropped 99 frames total"));
  EXPECT_GE(handle.dropped->load(), 100u);
  // The channel kept the first 8 packets.
  std::size_t kept = 0;
  while (handle.frames.try_receive().value()) ++kept;
  EXPECT_EQ(kept, 8u);
}

TEST_F(AudioCapture, TheEndOfTheStreamIsReportedAtTheNextPoll) {
  AudioTrackHandle handle = start(track(AudioSourceType::Pipeline, std::nullopt, "audiotestsrc num-buffers=20"));
  EXPECT_EQ(poll_until_failure(), "audio pipeline 'mic' reached EOS");
  EXPECT_TRUE(backend_->poll_health());  // consumed
}

TEST_F(AudioCapture, TheFrameChannelClosesWhenThePipelineIsReleased) {
  AudioTrackHandle handle = start(track(AudioSourceType::Test));
  EXPECT_FALSE(next(handle).data.empty());
  backend_.reset();
  // What was queued is still given, then the end.
  for (;;) {
    auto frame = handle.frames.try_receive();
    if (!frame) {
      EXPECT_TRUE(frame.error().is<qurel::sync::ChannelClosed>()) << frame.error().to_string();
      break;
    }
    ASSERT_TRUE(*frame) << "the channel is neither closed nor holding a frame";
  }
}

// Messages posted on the pipeline's bus as an element would.
TEST(AudioBus, GivesAnErrorAtTheNextPollOnceAndOnlyLogsAWarning) {
  qurel::log::CaptureSink sink;
  AudioPipeline pipeline = AudioPipeline::create(track(AudioSourceType::Test)).value();
  AudioTrackHandle handle = pipeline.start().value();
  GstElement* element = pipeline.pipeline().element().get();
  const auto post = [&](bool error, const char* text, const char* debug) {
    GError* problem = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, text);
    gst_element_post_message(element, error ? gst_message_new_error(GST_OBJECT(element), problem, debug)
                                            : gst_message_new_warning(GST_OBJECT(element), problem, debug));
    g_error_free(problem);
  };
  post(false, "mind the gap", "warn \"detail\"");
  EXPECT_TRUE(pipeline.poll_bus());
  EXPECT_TRUE(sink.contains(R"([audio mic] mind the gap (Some("warn \"detail\"")))"));
  post(true, "broken", nullptr);
  auto failure = pipeline.poll_bus();
  ASSERT_FALSE(failure);
  EXPECT_TRUE(failure.error().starts_with(R"(audio pipeline 'mic' error from Some("/GstPipeline:pipeline)")) << failure.error();
  EXPECT_TRUE(failure.error().ends_with(R"("): broken (None))")) << failure.error();
  EXPECT_TRUE(pipeline.poll_bus());  // consumed: the next poll starts after it
  pipeline.stop();
  pipeline.stop();  // twice is harmless
}

}  // namespace
}  // namespace velko::media
