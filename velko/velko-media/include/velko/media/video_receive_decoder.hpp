// The receive decoder thread of a video receiver: codec detection, the choice of a GStreamer
// decoder, the decode pipeline from an app source to an RGBA app sink, the presentation-time
// map that carries each frame's sequence, capture time and keyframe flag across the decoder,
// and the thread body. VideoReceiver::open starts the thread; the pieces are public for tests.
// Every failure marks the receiver dead with a readable reason; the thread ends then, or
// quietly once the ingest task (the channel's last sender) is gone.
#pragma once

#include <velko/gst/handle.hpp>
#include <velko/gst/pipeline.hpp>
#include <velko/media/receiver_shared.hpp>
#include <velko/media/video_receive_frames.hpp>

#include <qurel/result/result.hpp>
#include <qurel/sync/channel.hpp>
#include <qurel/sync/mutex.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velko::media::video_receive {

// What the thread remembers of a frame while it is inside the decoder.
struct FrameMeta {
  std::optional<std::uint64_t> capture_timestamp_us;
  std::uint64_t sequence = 0;
  bool keyframe = false;
  bool operator==(const FrameMeta&) const = default;
};

// Presentation time (ns) → FrameMeta, shared by the pushing thread and the app-sink callback.
// Holds at most kCapacity entries; the smallest keys go first. Its mutex is held only inside
// these calls, never while the frame slot's is taken.
class FrameMetaMap {
 public:
  static constexpr std::size_t kCapacity = 300;
  void insert(std::uint64_t pts, FrameMeta meta);
  // The entry of `pts`, removed; absent: no capture time, sequence 0, no keyframe.
  FrameMeta take(std::uint64_t pts);
  std::size_t size() const;

 private:
  mutable qurel::sync::Mutex<std::map<std::uint64_t, FrameMeta>> entries_;
};

// Codec detection on one frame: nothing when it stays undecided (the frame is dropped).
std::optional<Codec> detect_codec(std::span<const std::uint8_t> data);

// The decoders to try, in order: `option` as given; else VELKO_GST_DECODER, trimmed, when set
// and not empty; else the codec's candidates the registry has, or its fallback alone.
std::vector<std::string> decoder_candidates(Codec codec, const std::optional<std::string>& option);

// The launch text of one attempt with decoder element `decoder`.
std::string decoder_launch_text(Codec codec, std::string_view decoder);

// One running decode pipeline. Releasing it sets the pipeline to NULL, which stops the
// streaming threads before the callbacks' contexts go.
class GstDecoder {
 public:
  // Builds and starts the pipeline with decoder element `decoder`. Errors: the texts the
  // receiver dies with ("build decode pipeline with {}: {}", "appsrc not found", ...).
  static qurel::QResult<GstDecoder> start(Codec codec, std::string_view decoder, std::shared_ptr<ReceiverShared> shared);
  // Tries every candidate in order; the last failure's text when none starts.
  static qurel::QResult<GstDecoder> start_first(Codec codec, const std::vector<std::string>& candidates,
                                                std::shared_ptr<ReceiverShared> shared);

  // Hands `frame` to the decoder without copying its data. Errors: "push encoded frame: {}".
  qurel::QResult<void> push(EncodedFrame frame);

  const FrameMetaMap& metadata() const { return *meta_; }

 private:
  GstDecoder(gst::Pipeline pipeline, gst::Element src, std::shared_ptr<FrameMetaMap> meta)
      : pipeline_(std::move(pipeline)), src_(std::move(src)), meta_(std::move(meta)) {}

  gst::Pipeline pipeline_;
  gst::Element src_;
  std::shared_ptr<FrameMetaMap> meta_;
  std::uint64_t next_pts_ = 0;
};

// Copies a decoded frame of `width` × `height` with rows `stride` bytes apart out of `mapped`
// into tightly packed RGBA. Errors: "short RGBA frame: need {}, got {}".
qurel::QResult<std::vector<std::uint8_t>> pack_rgba(std::span<const std::uint8_t> mapped, std::uint32_t width,
                                                    std::uint32_t height, std::size_t stride);

// The decoder thread as VideoReceiver::open starts it: named "velko-video-decode" (the OS keeps
// "velko-video-dec"), its body guarded so that an escaping exception is logged and recorded.
inline constexpr const char* kDecoderThreadName = "velko-video-decode";
struct DecoderThread {
  std::thread thread;
  // True once the body ended by an exception (read after the join).
  std::shared_ptr<std::atomic<bool>> panicked;
};

// Errors: the system's text when no thread can be started.
qurel::QResult<DecoderThread> spawn_decoder_thread(qurel::sync::Channel<EncodedFrame>::Receiver frames,
                                                   std::optional<Codec> codec, std::optional<std::string> decoder,
                                                   std::shared_ptr<ReceiverShared> shared);

// The thread body: takes frames until the channel's senders are gone or a failure marked the
// receiver dead.
void decoder_thread_main(qurel::sync::Channel<EncodedFrame>::Receiver frames, std::optional<Codec> codec,
                         std::optional<std::string> decoder, std::shared_ptr<ReceiverShared> shared);

}  // namespace velko::media::video_receive
