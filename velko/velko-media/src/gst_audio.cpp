#include <velko/media/gst_audio.hpp>

#include <velko/core/text.hpp>
#include <velko/gst/app_sink.hpp>
#include <velko/gst/buffer_map.hpp>
#include <velko/gst/bus.hpp>
#include <velko/gst/element.hpp>
#include <velko/gst/init.hpp>
#include <velko/gst/launch.hpp>

#include <qurel/log/log.hpp>
#include <qurel/protocol/optional_debug.hpp>

#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace velko::media {

namespace detail::gst_audio {

constexpr const char* kTarget = "velko_network::gst_audio";
constexpr std::size_t kFrameChannel = 8;
constexpr auto kCapsWait = std::chrono::milliseconds(3000);
constexpr auto kCapsPoll = std::chrono::milliseconds(25);

bool safe_device(std::string_view device) {
  return std::none_of(device.begin(), device.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '"' || c == '\\' || u < 0x20 || u == 0x7F;
  });
}

std::expected<std::string, std::string> source_fragment(const AudioTrackConfig& config) {
  const auto with_device = [&](std::string_view element) -> std::expected<std::string, std::string> {
    if (!config.device) return std::string(element);
    if (!safe_device(*config.device)) {
      return std::unexpected(fmt::format(
          "audio track '{}': device name must not contain quotes, backslashes or control characters", config.name));
    }
    return fmt::format("{} device=\"{}\"", element, *config.device);
  };
  switch (config.source_type) {
    case AudioSourceType::Auto:
      return std::string("autoaudiosrc");
    case AudioSourceType::Alsa:
      return with_device("alsasrc");
    case AudioSourceType::Pulse:
      return with_device("pulsesrc");
    case AudioSourceType::Test:
      return std::string("audiotestsrc is-live=true wave=sine freq=440");
    case AudioSourceType::Pipeline: {
      std::string_view text = config.pipeline ? core::trim_unicode(*config.pipeline) : std::string_view();
      if (text.empty()) {
        return std::unexpected(
            fmt::format("audio track '{}' uses source_type=pipeline but no `pipeline` string was set", config.name));
      }
      // The composed text supplies the link after the fragment.
      while (!text.empty() && text.back() == '!') text.remove_suffix(1);
      return std::string(core::trim_unicode(text));
    }
  }
  return std::unexpected(std::string("unknown audio source type"));
}

// The caps at the encoder's input: the track's rate and at most its channels, fewer when the
// source has fewer (no upmixing). A range [1,1] is no valid caps range, so mono is written as
// the one value.
std::string caps_fragment(const AudioTrackConfig& config) {
  const unsigned channels = std::max<unsigned>(config.channels, 1);
  if (channels == 1) return fmt::format("audio/x-raw,rate={},channels=1", config.sample_rate);
  return fmt::format("audio/x-raw,rate={},channels=[1,{}]", config.sample_rate, channels);
}

std::string encoder_fragment(const AudioTrackConfig& config) {
  std::string out = fmt::format("opusenc bitrate={} frame-size={} inband-fec={} dtx={} audio-type=generic",
                                config.bitrate_bps, config.frame_ms, config.inband_fec, config.dtx);
  if (config.inband_fec) out += " packet-loss-percentage=5";
  return out;
}

std::uint64_t wall_clock_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

// The app sink's new-sample callback: runs on the streaming thread and never waits.
struct FrameSink {
  std::string name;
  AudioFrameChannel::Sender sender;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;

  gst::Flow operator()(GstAppSink& sink) const {
    auto sample = gst::pull_sample(sink);
    if (!sample) {
      QLOG(error, kTarget, "[audio {}] pull_sample failed: {} — ending stream, audio output STOPPED", name,
           "no sample (end of stream or flushing)");
      return gst::Flow::eos;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample->get());
    if (buffer == nullptr) return gst::Flow::ok;
    auto map = gst::BufferMap::read(buffer);
    if (!map) {
      QLOG(warn, kTarget, "[audio {}] encoded buffer not mappable — frame dropped", name);
      return gst::Flow::ok;
    }
    const std::uint64_t captured = wall_clock_us();
    AudioFrame frame{.capture_us = captured,
                     .data = std::vector<std::uint8_t>(map->bytes().begin(), map->bytes().end()),
                     .discont = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT) ||
                                GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_RESYNC)};
    if (!sender.try_send(std::move(frame))) {
      const std::uint64_t total = dropped->fetch_add(1, std::memory_order_relaxed) + 1;
      if (total == 1 || total % 50 == 0) {
        QLOG(warn, kTarget, "[audio {}] frame channel full, dropped {} frames total", name, total);
      }
    }
    return gst::Flow::ok;
  }
};

// Rate and channels of the sink pad's current caps, once negotiated.
std::optional<std::pair<int, int>> negotiated(const gst::Element& sink) {
  GstPad* pad = gst_element_get_static_pad(sink.get(), "sink");
  if (pad == nullptr) return std::nullopt;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  gst_object_unref(pad);
  if (caps == nullptr) return std::nullopt;
  std::optional<std::pair<int, int>> out;
  if (gst_caps_get_size(caps) > 0) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    int rate = 0;
    int channels = 0;
    if (gst_structure_get_int(s, "rate", &rate) && gst_structure_get_int(s, "channels", &channels)) {
      out.emplace(rate, channels);
    }
  }
  gst_caps_unref(caps);
  return out;
}

std::optional<std::string> quoted(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return core::debug_quote(*text);
}

}  // namespace detail::gst_audio

std::expected<std::string, std::string> audio_launch_text(const AudioTrackConfig& config) {
  namespace d = detail::gst_audio;
  auto source = d::source_fragment(config);
  if (!source) return std::unexpected(source.error());
  return fmt::format("{} ! {} ! audioconvert ! audioresample ! {} ! {} ! appsink name=audio_appsink emit-signals=false "
                     "sync=false max-buffers=1 drop=true",
                     *source, "queue max-size-buffers=8 max-size-bytes=0 max-size-time=0 leaky=downstream",
                     d::caps_fragment(config), d::encoder_fragment(config));
}

std::expected<AudioPipeline, std::string> AudioPipeline::create(AudioTrackConfig config) {
  using detail::gst_audio::kTarget;
  if (auto init = gst::init(); !init) return std::unexpected(fmt::format("GStreamer init failed: {}", init.error().message()));
  auto text = audio_launch_text(config);
  if (!text) return std::unexpected(text.error());
  QLOG(info, kTarget, "[audio {}] pipeline: {}", config.name, *text);
  auto element = gst::parse_launch(*text);
  if (!element) {
    return std::unexpected(fmt::format("failed to parse audio pipeline for '{}': {}", config.name, element.error().message()));
  }
  auto pipeline = gst::Pipeline::from(std::move(*element));
  if (!pipeline) return std::unexpected(fmt::format("parsed audio pipeline for '{}' is not a Pipeline", config.name));
  return AudioPipeline(std::move(config), std::move(*pipeline));
}

AudioPipeline::~AudioPipeline() { stop(); }

AudioPipeline& AudioPipeline::operator=(AudioPipeline&& other) noexcept {
  if (this != &other) {
    stop();
    config_ = std::move(other.config_);
    pipeline_ = std::exchange(other.pipeline_, std::nullopt);
  }
  return *this;
}

void AudioPipeline::stop() {
  if (!pipeline_) return;
  if (auto stopped = pipeline_->set_state(gst::State::null); !stopped) {
    QLOG(warn, detail::gst_audio::kTarget, "[audio {}] failed to stop pipeline cleanly: {}", config_.name,
         stopped.error().message());
  }
}

std::expected<AudioTrackHandle, std::string> AudioPipeline::start() {
  namespace d = detail::gst_audio;
  const gst::Element sink = pipeline_->child("audio_appsink");
  if (!sink) return std::unexpected(std::string("audio pipeline has no element named 'audio_appsink'"));
  GstAppSink* app_sink = gst::as_app_sink(sink);
  if (app_sink == nullptr) return std::unexpected(std::string("'audio_appsink' is not an AppSink"));

  auto [sender, receiver] = AudioFrameChannel::make(d::kFrameChannel);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  gst::set_new_sample_callback(app_sink, d::FrameSink{.name = config_.name, .sender = std::move(sender), .dropped = dropped});

  if (auto playing = pipeline_->set_state(gst::State::playing); !playing) {
    return std::unexpected(fmt::format("failed to start audio pipeline '{}': {}", config_.name, playing.error().message()));
  }

  AudioCaps caps{.sample_rate = config_.sample_rate,
                 .frame_ms = config_.frame_ms,
                 .bitrate_bps = config_.bitrate_bps,
                 .channels = config_.channels,
                 .codec = AudioCodec::Opus};
  const auto deadline = std::chrono::steady_clock::now() + d::kCapsWait;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      QLOG(warn, d::kTarget,
           "[audio {}] encoder did not negotiate caps within {} ms — publishing configured values; channel count may be "
           "wrong",
           config_.name, d::kCapsWait.count());
      break;
    }
    if (auto got = d::negotiated(sink)) {
      caps.sample_rate = static_cast<std::uint32_t>(got->first);
      caps.channels = static_cast<std::uint8_t>(got->second);
      if (caps.channels != config_.channels) {
        QLOG(info, d::kTarget,
             "[audio {}] configured for {} channel(s), streaming {} — source negotiated down; no upmix performed",
             config_.name, config_.channels, caps.channels);
      }
      break;
    }
    std::this_thread::sleep_for(d::kCapsPoll);
  }
  QLOG(info, d::kTarget, "[audio {}] streaming {} {} Hz / {} ch / {} ms @ {} bps", config_.name, caps.codec.name(),
       caps.sample_rate, caps.channels, caps.frame_ms, caps.bitrate_bps);
  return AudioTrackHandle{.name = config_.name, .frames = std::move(receiver), .dropped = std::move(dropped), .caps = caps};
}

std::expected<void, std::string> AudioPipeline::poll_bus() {
  using qurel::protocol::optional_debug;
  const gst::Bus bus = pipeline_->bus();
  if (!bus) return {};
  while (auto message = gst::pop(bus)) {
    switch (gst::kind_of(*message)) {
      case gst::kMessageEos:
        return std::unexpected(fmt::format("audio pipeline '{}' reached EOS", config_.name));
      case gst::kMessageError: {
        const auto problem = gst::problem_of(*message);
        if (!problem) break;
        const auto path = detail::gst_audio::quoted(problem->source_path);
        const auto debug = detail::gst_audio::quoted(problem->debug);
        return std::unexpected(fmt::format("audio pipeline '{}' error from {}: {} ({})", config_.name,
                                           optional_debug(path), problem->message, optional_debug(debug)));
      }
      case gst::kMessageWarning: {
        const auto problem = gst::problem_of(*message);
        if (!problem) break;
        const auto debug = detail::gst_audio::quoted(problem->debug);
        QLOG(warn, detail::gst_audio::kTarget, "[audio {}] {} ({})", config_.name, problem->message, optional_debug(debug));
        break;
      }
      default:
        break;
    }
  }
  return {};
}

}  // namespace velko::media
