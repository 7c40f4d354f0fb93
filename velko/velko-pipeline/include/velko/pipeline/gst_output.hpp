// The output stage of a track: a parser and a capsfilter that fix the stream format (Annex-B
// byte stream for H.264 and H.265, OBU stream for AV1), and an app sink whose new-sample
// callback turns each access unit into an EncodedFrame and hands it, never waiting, to the
// track's bounded frame channel. On the way it flags keyframes, rewrites H.264 keyframes' SPS
// for output without reordering delay, stamps the capture time and pairs lidar masks.
// The callback's parts are plain functions here so that crafted access units can be checked
// without a pipeline. Thread safety: the functions may run on any thread; the callback runs
// on the sink's streaming thread and never waits (no lock but the mask queue's).
#pragma once

#include <velko/core/boxed_error.hpp>
#include <velko/gst/handle.hpp>
#include <velko/media_types/lidar_mask.hpp>
#include <velko/media_types/video_types.hpp>

#include <qurel/sync/channel.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velko::pipeline::gst_output {

using FrameSender = qurel::sync::Channel<media_types::video_types::EncodedFrame>::Sender;

// An H.264 access unit holding an IDR slice (header byte & 0x9F == 5).
bool is_h264_keyframe(std::span<const std::byte> access_unit);
// An AV1 temporal unit whose frame or frame-header OBU codes a shown key frame. Malformed data
// ends the walk: no keyframe.
bool is_av1_keyframe(std::span<const std::byte> temporal_unit);

// The frame made of an access unit: keyframe flag by codec (H.265 from the buffer's delta-unit
// flag), SPS rewrite of H.264 keyframes, `pts_us` = pts_ns / 1000, and the capture time: the
// mask's when `masks` holds the pair for this frame, else the fabric clock now (absent while it
// is not synchronised). Masks are paired on the buffer's running time: the encoders shift raw
// presentation times (x264enc and x265enc by 1000 hours), the running time is what was pushed.
media_types::video_types::EncodedFrame make_frame(std::vector<std::byte> data, media_types::VideoCodec codec,
                                                  bool delta_unit, std::optional<std::uint64_t> pts_ns,
                                                  std::optional<std::uint64_t> running_time_ns,
                                                  media_types::LidarMaskQueue* masks);

// Sends without waiting. A full channel, or one whose receiver is gone, drops the frame and
// adds 1 to `drops`, warning at the first drop and every 30th. Returns whether it was sent.
bool deliver(const FrameSender& sender, media_types::video_types::EncodedFrame frame,
             std::atomic<std::uint64_t>& drops, std::size_t index);

// The parser "{h264,h265,av1}parse_{n}", the capsfilter "codec_caps_{n}" and the app sink
// "appsink_{n}", in link order. Errors: the element factory's; "Failed to cast to AppSink".
std::expected<std::vector<gst::Element>, core::BoxedError> build_output(media_types::VideoCodec codec,
                                                                        std::size_t index);

// Installs the new-sample callback on the app sink `sink` (the last element of build_output).
// The callback's context (the sender, a drop counter, the mask queue) is released with the sink,
// which closes the channel for the track worker.
void install_callback(const gst::Element& sink, FrameSender sender, std::shared_ptr<media_types::LidarMaskQueue> masks,
                      std::size_t index, media_types::VideoCodec codec);

}  // namespace velko::pipeline::gst_output
