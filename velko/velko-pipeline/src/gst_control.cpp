#include <velko/pipeline/gst_control.hpp>
#include <velko/pipeline/gst_pipeline.hpp>

#include <velko/gst/caps.hpp>
#include <velko/gst/element.hpp>
#include <velko/gst/pipeline.hpp>

#include <qurel/log/log.hpp>

#include <gst/gst.h>
#include <gst/video/video-event.h>

#include <fmt/format.h>

#include <algorithm>

#include "gst_elements.hpp"
#include "gst_pipeline_impl.hpp"

namespace velko::pipeline {

namespace detail::gst_control {

using pipeline::detail::kLog;

struct Encoder {
  gst::Element element;
  std::string name;
  std::size_t index = 0;
};

// The track index of `track` (0 when no track has the name).
std::size_t index_of(const PipelineConfig& config, std::string_view track) {
  for (std::size_t i = 0; i < config.tracks.size(); ++i) {
    if (config.tracks[i].name == track) return i;
  }
  return 0;
}

std::optional<Encoder> find_encoder(const gst::Pipeline& pipeline, std::size_t n) {
  for (const char* role : {"nvenc", "vaenc", "vtenc", "nvenc_h265", "nvenc_av1"}) {
    std::string name = fmt::format("{}_{}", role, n);
    if (gst::Element e = pipeline.child(name)) return Encoder{std::move(e), std::move(name), n};
  }
  return std::nullopt;
}

std::uint32_t even(std::uint32_t v) { return v % 2 == 1 ? v - 1 : v; }

}  // namespace detail::gst_control

using namespace detail::gst_control;

namespace gst_control {

ResizePlan plan_resize(std::string_view track, std::uint32_t width, std::uint32_t height,
                       std::optional<std::pair<std::uint32_t, std::uint32_t>> native, std::optional<CropRect> crop) {
  ResizePlan plan;
  std::uint32_t w = std::max<std::uint32_t>(width, 16);
  std::uint32_t h = std::max<std::uint32_t>(height, 16);
  if (native) {
    w = std::min(w, native->first);
    h = std::min(h, native->second);
  }
  w = even(w);
  h = even(h);
  if (native && crop) {
    const auto [nw, nh] = *native;
    CropRect c = *crop;
    c.width = std::max<std::uint32_t>(c.width, 16);
    c.height = std::max<std::uint32_t>(c.height, 16);
    if (c.x >= nw || c.y >= nh) {
      plan.warnings.push_back(
          fmt::format("Track '{}': invalid crop origin {},{} for native {}x{}; ignoring crop", track, c.x, c.y, nw, nh));
      crop.reset();
    } else {
      c.width = even(std::min(c.width, nw - c.x));
      c.height = even(std::min(c.height, nh - c.y));
      if (c.width >= 16 && c.height >= 16) {
        crop = c;
      } else {
        plan.warnings.push_back(
            fmt::format("Track '{}': crop too small after clamp ({}x{}); ignoring crop", track, c.width, c.height));
        crop.reset();
      }
    }
  }
  if (native) {
    const std::uint32_t bw = crop ? crop->width : native->first;
    const std::uint32_t bh = crop ? crop->height : native->second;
    const std::uint32_t min_w = static_cast<std::uint32_t>((std::uint64_t{bw} + 15) / 16);
    const std::uint32_t min_h = static_cast<std::uint32_t>((std::uint64_t{bh} + 15) / 16);
    if (w < min_w || h < min_h) {
      const std::uint32_t nw = std::max(w, min_w);
      const std::uint32_t nh = std::max(h, min_h);
      plan.warnings.push_back(fmt::format(
          "Track '{}': requested resize {}x{} exceeds VIC scale ratio (base {}x{}), clamping to {}x{}", track, w, h, bw,
          bh, nw, nh));
      w = nw;
      h = nh;
    }
  }
  plan.width = w;
  plan.height = h;
  plan.crop = crop;
  return plan;
}

}  // namespace gst_control

void VideoPipeline::set_bitrate(std::string_view track, std::uint32_t kbps) {
  if (!impl_->pipeline) return;
  const std::size_t n = index_of(impl_->config, track);
  const auto enc = find_encoder(*impl_->pipeline, n);
  if (!enc) {
    QLOG(debug, kLog, "Could not find encoder element for track '{}'", track);
    return;
  }
  if (enc->name.find("nvenc") != std::string::npos) {
    // The NVENC elements read kbit/s, as the chain wrote at build time: kbit/s × 1000 would be a
    // thousand times too high and wrap above 4294 kbit/s.
    (void)gst::set_if_present(enc->element, "bitrate", kbps);
    if (n < impl_->config.tracks.size()) {
      if (const auto qp = qp_range_for_bitrate(impl_->config.tracks[n], kbps)) {
        if (gst::has_property(enc->element, "qp-range")) {
          (void)gst::set_if_present(enc->element, "qp-range", std::string_view(*qp));
        } else {
          QLOG(warn, kLog, "Track {}: nvh264enc missing qp-range property", n);
        }
      }
    }
    QLOG(info, kLog, "Set {} bitrate to {} kbps ({} bps)", enc->name, kbps, std::uint64_t{kbps} * 1000);
    return;
  }
  (void)gst::set_if_present(enc->element, "bitrate", kbps);
  QLOG(info, kLog, "Set {} bitrate to {} kbps", enc->name, kbps);
}

void VideoPipeline::request_keyframe(std::string_view track) {
  if (!impl_->pipeline) return;
  const auto enc = find_encoder(*impl_->pipeline, index_of(impl_->config, track));
  if (!enc) {
    QLOG(warn, kLog,
         "Track '{}': force-keyframe requested but no encoder element found — keyframe NOT generated; new viewers may "
         "see no picture",
         track);
    return;
  }
  GstElement* e = enc->element.get();
  if (g_signal_lookup("force-IDR", G_OBJECT_TYPE(e)) != 0) {
    g_signal_emit_by_name(e, "force-IDR");
    QLOG(info, kLog, "Triggered force-IDR action on {}", enc->name);
    return;
  }
  GstEvent* event = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0);
  if (gst_element_send_event(e, event) != FALSE) {
    QLOG(info, kLog, "Sent force-keyframe event to {}", enc->name);
  } else {
    QLOG(warn, kLog, "Track '{}': encoder {} rejected force-keyframe event — new viewers may not get a decodable stream",
         track, enc->name);
  }
}

void VideoPipeline::set_intra_refresh(std::string_view track, bool on) {
  if (!impl_->pipeline) return;
  const auto enc = find_encoder(*impl_->pipeline, index_of(impl_->config, track));
  if (!enc) {
    QLOG(debug, kLog, "Could not find encoder element for track '{}'", track);
    return;
  }
  if (gst::has_property(enc->element, "intra-refresh")) {
    (void)gst::set_if_present(enc->element, "intra-refresh", on);
    QLOG(info, kLog, "Set {} intra-refresh to {}", enc->name, on);
    return;
  }
  QLOG(warn, kLog,
       "Encoder {} has no runtime intra-refresh property — GDR is build-time on this encoder; brain request ({}) needs a "
       "pipeline rebuild to apply",
       enc->name, on);
}

void VideoPipeline::set_gop(std::string_view track, std::uint32_t frames) {
  if (!impl_->pipeline) return;
  const std::uint32_t interval = frames < 2 ? 1 : frames;
  const auto enc = find_encoder(*impl_->pipeline, index_of(impl_->config, track));
  if (!enc) {
    QLOG(debug, kLog, "Could not find encoder element for track '{}'", track);
    return;
  }
  bool any = false;
  for (const char* property : {"iframeinterval", "idrinterval", "key-int-max"}) {
    if (auto set = gst::set_if_present(enc->element, property, interval); set && *set) any = true;
  }
  if (any) {
    QLOG(info, kLog, "Set {} GOP/IDR interval to {} frames", enc->name, interval);
  } else {
    QLOG(warn, kLog, "Encoder {} exposes no GOP-interval property", enc->name);
  }
}

void VideoPipeline::set_output_resolution(std::string_view track, std::uint32_t width, std::uint32_t height,
                                          std::optional<CropRect>& crop) {
  if (!impl_->pipeline) return;
  const std::size_t n = index_of(impl_->config, track);
  const auto native = n < impl_->native_sizes.size() ? impl_->native_sizes[n] : std::nullopt;
  gst_control::ResizePlan plan = gst_control::plan_resize(track, width, height, native, crop);
  for (const std::string& line : plan.warnings) QLOG(warn, kLog, "{}", line);
  crop = plan.crop;
  auto caps = gst::caps_from_string(fmt::format("video/x-raw,width={},height={}", plan.width, plan.height));
  if (!caps) {
    QLOG(warn, kLog, "Failed to build resize caps for '{}': {}", track, caps.error().message());
    return;
  }
  if (const gst::Element filter = impl_->pipeline->child(fmt::format("scale_caps_{}", n))) {
    g_object_set(filter.get(), "caps", caps->get(), nullptr);
    QLOG(info, kLog, "Track '{}': resize to {}x{}", track, plan.width, plan.height);
  } else {
    QLOG(debug, kLog, "Track '{}': scale_caps_{} not found", track, n);
  }
  if (crop) QLOG(debug, kLog, "Track '{}': crop requested but not supported on this backend", track);
}

}  // namespace velko::pipeline
