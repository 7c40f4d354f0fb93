// The encoder chains against the registry of this machine (which has no NVENC, VA or
// VideoToolbox element) and against fakes registered under the chains' factory names.
#include <velko/pipeline/gst_encoders.hpp>
#include <velko/pipeline_test/fake_elements.hpp>

#include <velko/gst/bus.hpp>
#include <velko/gst/element.hpp>
#include <velko/gst/init.hpp>
#include <velko/gst/launch.hpp>
#include <velko/gst/pipeline.hpp>
#include <velko/media_types/video_types.hpp>

#include <qurel/log/capture_sink.hpp>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace gst_encoders_test {
namespace {

using namespace std::chrono_literals;
namespace enc = velko::pipeline::gst_encoders;
namespace fake = velko::pipeline_test;
using velko::media_types::VideoCodec;
using velko::media_types::VideoEncoder;
using velko::media_types::VideoTrackConfig;
using velko::pipeline::EncoderChainSettings;
using Strings = std::vector<std::string>;

VideoTrackConfig track(VideoEncoder encoder, std::uint32_t bitrate = 4000, std::uint32_t fps = 30) {
  VideoTrackConfig t;
  t.name = "cam";
  t.encoder = encoder;
  t.bitrate = bitrate;
  t.fps = fps;
  return t;
}

Strings names(const std::vector<velko::gst::Element>& chain) {
  Strings out;
  for (const auto& e : chain) out.push_back(velko::gst::name_of(e));
  return out;
}

const velko::gst::Element& named(const std::vector<velko::gst::Element>& chain, const std::string& name) {
  for (const auto& e : chain) {
    if (velko::gst::name_of(e) == name) return e;
  }
  ADD_FAILURE() << "no element " << name;
  return chain.front();
}

template <class T>
T get(const velko::gst::Element& e, const char* property) {
  T value{};
  g_object_get(e.get(), property, &value, nullptr);
  return value;
}

// Runs frames through the chain into a fake sink until end of stream: the chain negotiates and
// encodes, which a property check alone cannot show.
void encode_through(std::vector<velko::gst::Element> chain, const std::string& src_caps) {
  auto made = velko::gst::parse_launch(fmt::format("videotestsrc num-buffers=10 ! {} ! queue name=head", src_caps));
  ASSERT_TRUE(made) << made.error();
  auto pipeline = velko::gst::Pipeline::from(std::move(*made));
  ASSERT_TRUE(pipeline);
  GstElement* bin = pipeline->element().get();
  GstElement* prev = pipeline->child("head").get();
  for (auto& e : chain) {
    gst_bin_add(GST_BIN(bin), e.get());
    ASSERT_TRUE(gst_element_link(prev, e.get())) << velko::gst::name_of(e);
    prev = e.get();
  }
  auto sink = velko::gst::make_element("fakesink", "sink");
  ASSERT_TRUE(sink);
  gst_bin_add(GST_BIN(bin), sink->get());
  ASSERT_TRUE(gst_element_link(prev, sink->get()));
  ASSERT_TRUE(pipeline->set_state(velko::gst::State::playing));
  const auto done = velko::gst::timed_pop(pipeline->bus(), 60s, velko::gst::kMessageEos | velko::gst::kMessageError);
  ASSERT_TRUE(done);
  const auto problem = velko::gst::problem_of(*done);
  EXPECT_FALSE(problem) << velko::gst::to_string(*problem);
}

class EncoderChains : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(velko::gst::init().has_value()); }
};

TEST(EncoderTables, FrameBudgetAndVbv) {
  EXPECT_EQ(enc::frame_budget_kbit(4000, 30), 134u);
  EXPECT_EQ(enc::frame_budget_kbit(3000, 30), 100u);
  EXPECT_EQ(enc::vbv_size_kbit(3.0, 134), 402u);
  EXPECT_EQ(enc::vbv_size_kbit(1.5, 134), 201u);
}

TEST(EncoderTables, KeyframeSettingsPerFamily) {
  struct Row {
    std::int32_t interval;
    std::int32_t x264, va;
    std::optional<std::int32_t> vtenc;
  };
  for (const Row& r : {Row{-1, 1024, 1024, 0}, Row{0, 1, 0, std::nullopt}, Row{1, 1, 1, 1}, Row{60, 60, 60, 60},
                       Row{90, 90, 90, 90}}) {
    EXPECT_EQ(enc::x264_key_int_max(r.interval), r.x264) << r.interval;
    EXPECT_EQ(enc::va_key_int_max(r.interval), r.va) << r.interval;
    EXPECT_EQ(enc::vtenc_max_keyframe_interval(r.interval), r.vtenc) << r.interval;
  }
}

TEST(EncoderTables, QpRangeFollowsTheBitrateBetweenItsBounds) {
  VideoTrackConfig t = track(VideoEncoder::NvH264);
  t.min_bitrate_kbps = 1000;
  t.max_bitrate_kbps = 5000;
  struct Row {
    std::uint32_t bitrate;
    const char* want;
  };
  for (const Row& r : {Row{800, "22,48:18,45"}, Row{1000, "22,48:18,45"}, Row{3000, "22,34:18,29"},
                       Row{5000, "22,28:18,22"}, Row{9000, "22,28:18,22"}}) {
    EXPECT_EQ(enc::qp_range_for_bitrate(t, r.bitrate), r.want) << r.bitrate;
  }
  t.min_bitrate_kbps = 5000;
  EXPECT_FALSE(enc::qp_range_for_bitrate(t, 5000));
  t.min_bitrate_kbps.reset();
  EXPECT_FALSE(enc::qp_range_for_bitrate(t, 3000));
  t.min_bitrate_kbps = 1000;
  t.max_bitrate_kbps.reset();
  EXPECT_FALSE(enc::qp_range_for_bitrate(t, 3000));
}

TEST(EncoderTables, NvencCandidatesByGpu) {
  using A = std::array<std::string, 2>;
  EXPECT_EQ(enc::nvenc_candidates(VideoCodec::H264, -1), (A{"nvcudah264enc", "nvh264enc"}));
  EXPECT_EQ(enc::nvenc_candidates(VideoCodec::H264, 0), (A{"nvcudah264enc", "nvh264enc"}));
  EXPECT_EQ(enc::nvenc_candidates(VideoCodec::H264, 2), (A{"nvcudah264device2enc", "nvh264device2enc"}));
  EXPECT_EQ(enc::nvenc_candidates(VideoCodec::H265, 2), (A{"nvcudah265device2enc", "nvh265device2enc"}));
  EXPECT_EQ(enc::nvenc_candidates(VideoCodec::AV1, 0), (A{"nvcudaav1enc", "nvav1enc"}));
  EXPECT_EQ(enc::nvenc_candidates(VideoCodec::AV1, 2), (A{"nvcudaav1device2enc", "nvav1device2enc"}));
}

TEST(EncoderTables, VaVariantFromTheRegistry) {
  struct Row {
    const char* name;
    std::int32_t gpu_id;
    std::set<std::string> factories;
    enc::VaVariant want;
  };
  const Row rows[] = {
      {"current plug-in", -1, {"vah264enc", "vaapih264enc"}, enc::VaVariant::current},
      {"low-power only", 0, {"vah264lpenc"}, enc::VaVariant::current},
      {"legacy only", -1, {"vaapih264enc"}, enc::VaVariant::legacy},
      {"neither: current, whose creation fails", -1, {}, enc::VaVariant::current},
      {"render node 130", 2, {"varenderD130h264lpenc"}, enc::VaVariant::current},
      {"render node missing, legacy present", 2, {"vah264enc", "vaapih264enc"}, enc::VaVariant::legacy},
  };
  for (const Row& r : rows) {
    const auto has = [&](std::string_view f) { return r.factories.contains(std::string(f)); };
    EXPECT_EQ(enc::choose_va_variant(r.gpu_id, has), r.want) << r.name;
  }
}

TEST_F(EncoderChains, SoftwareChainIsLowLatencyX264) {
  struct Row {
    std::int32_t interval;
    guint key_int_max;
  };
  for (const Row& r : {Row{-1, 1024}, Row{1, 1}, Row{60, 60}}) {
    auto chain = enc::build_encoder({.gpu_id = -1, .keyframe_interval = r.interval, .rate_buffer_seconds = 3.0},
                                    track(VideoEncoder::X264, 2500), 3);
    ASSERT_TRUE(chain) << chain.error();
    EXPECT_EQ(names(*chain), (Strings{"videoconvert_3", "i420_caps_3", "x264enc_3"}));
    const auto& x264 = named(*chain, "x264enc_3");
    EXPECT_EQ(get<guint>(x264, "bitrate"), 2500u);
    EXPECT_EQ(get<guint>(x264, "bframes"), 0u);
    EXPECT_EQ(get<guint>(x264, "key-int-max"), r.key_int_max) << r.interval;
    EXPECT_TRUE(get<gboolean>(x264, "byte-stream"));
  }
  auto chain = enc::build_encoder({}, track(VideoEncoder::X264), 0);
  ASSERT_TRUE(chain);
  encode_through(std::move(*chain), "video/x-raw,width=320,height=240,framerate=30/1");
}

TEST_F(EncoderChains, WithoutHardwareTheChainsFailWithTheirTexts) {
  if (velko::gst::has_factory("nvh264enc") || velko::gst::has_factory("vapostproc")) {
    GTEST_SKIP() << "fakes registered earlier in this process";
  }
  const EncoderChainSettings s{.gpu_id = -1, .keyframe_interval = 60, .rate_buffer_seconds = 3.0};
  auto h264 = enc::build_encoder(s, track(VideoEncoder::NvH264), 0);
  ASSERT_FALSE(h264);
  EXPECT_EQ(h264.error().to_string(),
            "No NVENC encoder available. Tried: [\"nvcudah264enc\", \"nvh264enc\"]\n"
            "GStreamer's nvcodec plugin failed to provide an encoder. Common causes:\n"
            "- NVIDIA driver older than the plugin's NVENC API (NvEncOpenEncodeSessionEx error 15) — update the "
            "driver\n"
            "- CUDA runtime/nvrtc older than the GPU architecture (`nvrtc: invalid value for --gpu-architecture`) — "
            "update CUDA\n"
            "Or select a different encoder for the track: `encoder: vah264enc` (Intel/AMD VA-API) or `encoder: "
            "x264enc` (CPU).");
  auto h265 = enc::build_encoder(s, track(VideoEncoder::NvH265), 0);
  ASSERT_FALSE(h265);
  EXPECT_EQ(h265.error().to_string(), "No NVENC H.265 encoder available. Tried: [\"nvcudah265enc\", \"nvh265enc\"]");
  auto av1 = enc::build_encoder({.gpu_id = 2}, track(VideoEncoder::NvAv1), 0);
  ASSERT_FALSE(av1);
  EXPECT_EQ(av1.error().to_string(),
            "No NVENC AV1 encoder available (requires Ada Lovelace GPU or newer). Tried: [\"nvcudaav1device2enc\", "
            "\"nvav1device2enc\"]");
  auto va = enc::build_encoder(s, track(VideoEncoder::VaH264), 0);
  ASSERT_FALSE(va);
  EXPECT_EQ(va.error().to_string(), "no such element factory \"vapostproc\"");
}

// The NVENC H.264 chain's writes, from the fake's record, for each set of optional properties.
TEST_F(EncoderChains, NvencH264WritesFollowTheRules) {
  struct Row {
    const char* name;
    Strings extra;  // optional properties the fake has
    bool adaptive = false;
    bool intra_refresh = false;
    std::optional<std::uint32_t> max_bitrate = std::nullopt;
    Strings want;  // the writes after bitrate, strict-gop, aud, b-adapt, rc-lookahead, vbv
    const char* log = nullptr;
  };
  const Row rows[] = {
      {.name = "bare element: rc-mode, bframes and zerolatency",
       .extra = {},
       .want = {"gop-size=60", "rc-mode=cbr", "bframes=0", "zerolatency=true"}},
      {.name = "new element: rate-control, b-frames, preset with tune and multi-pass",
       .extra = {"rate-control", "b-frames", "zero-reorder-delay", "preset", "tune", "multi-pass", "cabac",
                 "repeat-sequence-header"},
       .want = {"gop-size=60", "rate-control=cbr", "b-frames=0", "zero-reorder-delay=true", "cabac=false",
                "repeat-sequence-header=true", "preset=p4", "tune=ultra-low-latency", "multi-pass=two-pass-quarter"}},
      {.name = "preset without tune",
       .extra = {"preset"},
       .want = {"gop-size=60", "rc-mode=cbr", "bframes=0", "zerolatency=true", "preset=low-latency-hq"}},
      {.name = "adaptive without a maximum: peak is the bitrate",
       .extra = {"peak-bitrate"},
       .adaptive = true,
       .want = {"gop-size=60", "rc-mode=vbr", "peak-bitrate=4000", "bframes=0", "zerolatency=true"}},
      {.name = "adaptive with a maximum",
       .extra = {"peak-bitrate"},
       .adaptive = true,
       .max_bitrate = 6000,
       .want = {"gop-size=60", "rc-mode=vbr", "peak-bitrate=6000", "bframes=0", "zerolatency=true"}},
      {.name = "intra refresh with gdr-mode: GOP of 10 s",
       .extra = {"gdr-mode"},
       .intra_refresh = true,
       .want = {"gdr-mode=column", "gop-size=300", "rc-mode=cbr", "bframes=0", "zerolatency=true"},
       .log = "Track 0: nvh264enc: gop-size=300 (fallback with GDR)"},
      {.name = "intra refresh without gdr-mode: warning and the standard interval",
       .extra = {},
       .intra_refresh = true,
       .want = {"gop-size=60", "rc-mode=cbr", "bframes=0", "zerolatency=true"},
       .log = "Track 0: nvh264enc: gdr-mode property not available, using standard keyframes"},
  };
  for (const Row& r : rows) {
    std::vector<fake::FakeProperty> extra;
    for (const auto& p : r.extra) extra.push_back(fake::property(p));
    fake::register_default_fakes(extra);
    VideoTrackConfig t = track(VideoEncoder::NvH264);
    t.adaptive_bitrate = r.adaptive;
    t.intra_refresh = r.intra_refresh;
    t.max_bitrate_kbps = r.max_bitrate;
    qurel::log::CaptureSink sink;
    auto chain = enc::build_encoder({.gpu_id = -1, .keyframe_interval = 60, .rate_buffer_seconds = 3.0}, t, 0);
    ASSERT_TRUE(chain) << r.name << ": " << chain.error();
    EXPECT_EQ(names(*chain), (Strings{"videocrop_0", "videoscale_0", "scale_caps_0", "videoconvert_0", "nv12_caps_0",
                                      "cudaupload_0", "nvenc_0", "h264profile_0"}))
        << r.name;
    Strings want{"bitrate=4000", "strict-gop=true", "aud=false", "b-adapt=false", "rc-lookahead=0",
                 "vbv-buffer-size=402"};
    want.insert(want.end(), r.want.begin(), r.want.end());
    EXPECT_EQ(fake::recorded_writes(named(*chain, "nvenc_0")), want) << r.name;
    EXPECT_TRUE(fake::recorded_writes(named(*chain, "cudaupload_0")).empty()) << "gpu -1: no device id";
    EXPECT_TRUE(sink.contains("Track 0: Using NVENC encoder: nvcudah264enc")) << r.name;
    if (r.log != nullptr) {
      EXPECT_TRUE(sink.contains(r.log)) << r.name;
    }
  }
}

TEST_F(EncoderChains, NvencQpRangeIsSetOrWarnedAbout) {
  VideoTrackConfig t = track(VideoEncoder::NvH264, 3000);
  t.min_bitrate_kbps = 1000;
  t.max_bitrate_kbps = 5000;
  fake::register_default_fakes({fake::property("qp-range")});
  {
    qurel::log::CaptureSink sink;
    auto chain = enc::build_encoder({.keyframe_interval = 60, .rate_buffer_seconds = 1.5}, t, 1);
    ASSERT_TRUE(chain) << chain.error();
    const Strings writes = fake::recorded_writes(named(*chain, "nvenc_1"));
    EXPECT_EQ(writes.back(), "qp-range=22,34:18,29");
    EXPECT_TRUE(sink.contains("Track 1: nvh264enc: qp-range=22,34:18,29"));
  }
  fake::register_default_fakes();
  qurel::log::CaptureSink sink;
  auto chain = enc::build_encoder({.keyframe_interval = 60, .rate_buffer_seconds = 1.5}, t, 1);
  ASSERT_TRUE(chain) << chain.error();
  EXPECT_EQ(fake::recorded_writes(named(*chain, "nvenc_1")).back(), "zerolatency=true");
  EXPECT_TRUE(sink.contains("Track 1: nvh264enc missing qp-range property"));
}

TEST_F(EncoderChains, GpuIdPicksDeviceFactoriesAndTheUploadDevice) {
  fake::register_default_fakes();
  // gpu 0: default names, device 0 on the upload.
  auto zero = enc::build_encoder({.gpu_id = 0, .keyframe_interval = -1}, track(VideoEncoder::NvH264), 0);
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(fake::recorded_writes(named(*zero, "cudaupload_0")), (Strings{"cuda-device-id=0"}));
  EXPECT_EQ(fake::recorded_writes(named(*zero, "nvenc_0"))[6], "gop-size=-1");

  // gpu 2: the device candidates, tried in order.
  fake::register_fake({.factory = "nvh264device2enc",
                       .inner = fake::FakeElement::Inner::h264_encoder,
                       .properties = fake::nvenc_h264_properties()});
  qurel::log::CaptureSink sink;
  auto two = enc::build_encoder({.gpu_id = 2, .keyframe_interval = 60}, track(VideoEncoder::NvH264), 4);
  ASSERT_TRUE(two) << two.error();
  EXPECT_TRUE(sink.contains("Track 4: Encoder nvcudah264device2enc not available, trying next") ||
              !qurel::log::enabled("velko_network::gst_pipeline", qurel::log::Level::debug));
  EXPECT_TRUE(sink.contains("Track 4: Using NVENC encoder: nvh264device2enc"));
  // No "cuda" in the chosen name: no upload.
  EXPECT_EQ(names(*two), (Strings{"videocrop_4", "videoscale_4", "scale_caps_4", "videoconvert_4", "nv12_caps_4",
                                  "nvenc_4", "h264profile_4"}));
}

TEST_F(EncoderChains, ChosenNvh264encHasNoUploadAndEncodes) {
  fake::register_default_fakes();
  fake::unregister_fake("nvcudah264enc");
  auto chain = enc::build_encoder({.gpu_id = 0, .keyframe_interval = 30}, track(VideoEncoder::NvH264, 1000), 0);
  ASSERT_TRUE(chain) << chain.error();
  EXPECT_EQ(names(*chain), (Strings{"videocrop_0", "videoscale_0", "scale_caps_0", "videoconvert_0", "nv12_caps_0",
                                    "nvenc_0", "h264profile_0"}));
  encode_through(std::move(*chain), "video/x-raw,width=320,height=240,framerate=30/1");
}

TEST_F(EncoderChains, NvencH265AndAv1ChainsEncode) {
  fake::register_default_fakes();
  auto h265 = enc::build_encoder({.gpu_id = -1, .keyframe_interval = 60}, track(VideoEncoder::NvH265, 1000), 0);
  ASSERT_TRUE(h265) << h265.error();
  EXPECT_EQ(names(*h265).back(), "h265profile_0");
  EXPECT_EQ(velko::gst::name_of(*(h265->end() - 2)), "nvenc_h265_0");
  // H.265 has no "bframes" unless the element does.
  EXPECT_EQ(fake::recorded_writes(named(*h265, "nvenc_h265_0")),
            (Strings{"bitrate=1000", "strict-gop=true", "aud=false", "b-adapt=false", "rc-lookahead=0",
                     "vbv-buffer-size=51", "gop-size=60", "rc-mode=cbr"}));
  encode_through(std::move(*h265), "video/x-raw,width=320,height=240,framerate=30/1");

  auto av1 = enc::build_encoder({.gpu_id = -1, .keyframe_interval = 60}, track(VideoEncoder::NvAv1, 1000), 0);
  ASSERT_TRUE(av1) << av1.error();
  EXPECT_EQ(names(*av1).back(), "nvenc_av1_0");
  encode_through(std::move(*av1), "video/x-raw,width=160,height=120,framerate=30/1");
}

TEST_F(EncoderChains, VaCurrentChainAndStitchedTargets) {
  fake::register_default_fakes();
  fake::register_fake({.factory = "vah264enc",
                       .inner = fake::FakeElement::Inner::h264_encoder,
                       .sink_feature = "memory:VAMemory",
                       .properties = [] {
                         auto p = fake::va_encoder_properties();
                         p.push_back(fake::property("target-percentage"));
                         return p;
                       }()});
  struct Row {
    const char* name;
    std::uint32_t bitrate;
    bool stitched;
    Strings want;
  };
  const Row rows[] = {
      {"plain", 4000, false,
       {"aud=false", "b-frames=0", "cpb-size=402", "dct8x8=false", "key-int-max=1024", "mbbrc=disabled",
        "num-slices=4", "ref-frames=1", "rate-control=cbr", "target-usage=6", "bitrate=4000"}},
      {"stitched at 4000", 4000, true,
       {"aud=false", "b-frames=0", "cpb-size=400", "dct8x8=false", "key-int-max=1024", "mbbrc=disabled",
        "num-slices=4", "ref-frames=1", "rate-control=vbr", "target-usage=1", "target-percentage=80",
        "bitrate=5000"}},
      {"stitched at 1000", 1000, true,
       {"aud=false", "b-frames=0", "cpb-size=128", "dct8x8=false", "key-int-max=1024", "mbbrc=disabled",
        "num-slices=4", "ref-frames=1", "rate-control=vbr", "target-usage=1", "target-percentage=80",
        "bitrate=1250"}},
  };
  for (const Row& r : rows) {
    VideoTrackConfig t = track(VideoEncoder::VaH264, r.bitrate);
    if (r.stitched) t.stitch_sources = {"left", "right"};
    auto chain = enc::build_encoder({.gpu_id = -1, .keyframe_interval = -1, .rate_buffer_seconds = 3.0}, t, 0);
    ASSERT_TRUE(chain) << r.name << ": " << chain.error();
    EXPECT_EQ(names(*chain), (Strings{"vapostproc_0", "scale_caps_0", "vaenc_0"})) << r.name;
    EXPECT_EQ(fake::recorded_writes(named(*chain, "vapostproc_0")), (Strings{"scale-method=fast", "qos=true"}));
    EXPECT_EQ(fake::recorded_writes(named(*chain, "vaenc_0")), r.want) << r.name;
  }
  auto chain = enc::build_encoder({.keyframe_interval = 30}, track(VideoEncoder::VaH264, 1000), 0);
  ASSERT_TRUE(chain);
  encode_through(std::move(*chain), "video/x-raw,width=320,height=240,framerate=30/1");
}

TEST_F(EncoderChains, VaRenderNodeAndLegacyVariant) {
  fake::register_default_fakes();
  // gpu 2: render node 130, the low-power encoder when the other is missing.
  fake::register_fake({.factory = "varenderD130postproc", .src_feature = "memory:VAMemory",
                       .properties = {fake::property("scale-method"), fake::property("qos")}});
  fake::register_fake({.factory = "varenderD130h264lpenc", .inner = fake::FakeElement::Inner::h264_encoder,
                       .sink_feature = "memory:VAMemory", .properties = fake::va_encoder_properties()});
  auto node = enc::build_encoder({.gpu_id = 2, .keyframe_interval = 60}, track(VideoEncoder::VaH264), 0);
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(names(*node), (Strings{"vapostproc_0", "scale_caps_0", "vaenc_0"}));
  GstElementFactory* factory = gst_element_get_factory(named(*node, "vaenc_0").get());
  EXPECT_STREQ(GST_OBJECT_NAME(factory), "varenderD130h264lpenc");

  // Legacy: only vaapih264enc is registered.
  fake::unregister_fake("vah264enc");
  fake::unregister_fake("vah264lpenc");
  fake::register_fake({.factory = "vaapipostproc", .src_feature = "memory:VASurface",
                       .properties = {fake::property("scale-method"), fake::property("qos")}});
  fake::register_fake({.factory = "vaapih264enc", .inner = fake::FakeElement::Inner::h264_encoder,
                       .sink_feature = "memory:VASurface", .properties = fake::vaapi_legacy_encoder_properties()});
  qurel::log::CaptureSink sink;
  auto legacy = enc::build_encoder({.gpu_id = -1, .keyframe_interval = 60, .rate_buffer_seconds = 1.5},
                                   track(VideoEncoder::VaH264, 2000), 0);
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_TRUE(sink.contains("Track 0: using legacy GStreamer vaapih264enc compatibility path"));
  EXPECT_EQ(names(*legacy),
            (Strings{"va_cpu_convert_0", "va_cpu_nv12_caps_0", "vapostproc_0", "scale_caps_0", "vaenc_0"}));
  EXPECT_EQ(fake::recorded_writes(named(*legacy, "vaenc_0")),
            (Strings{"aud=false", "max-bframes=0", "cpb-length=1500", "dct8x8=false", "keyframe-period=60",
                     "mbbrc=off", "num-slices=4", "refs=1", "rate-control=cbr", "quality-level=6", "bitrate=2000"}));
  encode_through(std::move(*legacy), "video/x-raw,width=320,height=240,framerate=30/1");
}

TEST_F(EncoderChains, VideoToolboxChainOverAFake) {
  fake::register_fake({.factory = "vtenc_h264", .inner = fake::FakeElement::Inner::h264_encoder,
                       .properties = fake::vtenc_properties()});
  auto chain = enc::build_encoder({.keyframe_interval = -1}, track(VideoEncoder::VtH264, 3000), 2);
  ASSERT_TRUE(chain) << chain.error();
  EXPECT_EQ(names(*chain), (Strings{"videoconvert_2", "nv12_caps_2", "vtenc_2"}));
  EXPECT_EQ(fake::recorded_writes(named(*chain, "vtenc_2")),
            (Strings{"bitrate=3000", "realtime=true", "allow-frame-reordering=false", "quality=0.5", "qos=true",
                     "rate-control=cbr", "max-keyframe-interval=0"}));
}

TEST_F(EncoderChains, AMissingRequiredPropertyFailsTheBuild) {
  fake::register_default_fakes();
  fake::register_fake({.factory = "nvcudah265enc", .inner = fake::FakeElement::Inner::h265_encoder,
                       .properties = {fake::property("qos")}});
  auto chain = enc::build_encoder({}, track(VideoEncoder::NvH265), 0);
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().to_string(), "nvenc_h265_0 has no property \"bitrate\"");
}

}  // namespace
}  // namespace gst_encoders_test
