// Stand-ins for the hardware elements this machine lacks (NVENC, VA-API, VideoToolbox, the CUDA
// upload), registered in the test process under the factory names the encoder chains use.
// A fake encoder is a bin around the software encoder of its codec (x264enc, x265enc, av1enc),
// so a pipeline built over it really produces access units; a fake post-processor or upload
// passes buffers through. VA fakes label their caps with a memory feature ("memory:VAMemory")
// as the real elements do, over system memory.
// Each fake declares the properties a test chooses, records every write in order ("name=value",
// enumerations by their word) and forwards "bitrate" and the keyframe interval to its inner
// encoder; a fake encoder takes upstream events (a force-key-unit) to its inner encoder.
// Registering a name again replaces its type, so a test picks the property set it
// needs at its start. A name a real plug-in provides is never replaced.
// Thread safety: register from the test's thread before building pipelines; the recorded writes
// of an element are read once the element is no longer being configured.
#pragma once

#include <velko/gst/handle.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace velko::pipeline_test {

struct FakeProperty {
  enum class Type { boolean, int32, uint32, float64, string, word };
  std::string name;
  Type type = Type::uint32;
  // The words of an enumeration ("cbr", "vbr"), the first being the default.
  std::vector<std::string> words = {};
};

struct FakeElement {
  enum class Inner { h264_encoder, h265_encoder, av1_encoder, pass_through };
  std::string factory;
  Inner inner = Inner::pass_through;
  // A memory feature the sink accepts (stripped before the inner element) or the source adds.
  std::string sink_feature = {};
  std::string src_feature = {};
  std::vector<FakeProperty> properties = {};
  // Encoders: the "force-IDR" action signal (else only the force-key-unit event works).
  bool force_idr = true;
};

// Registers `fake`, replacing an earlier fake of the same name. Returns false (and registers
// nothing) when a real plug-in provides the name. Initialises GStreamer first.
bool register_fake(const FakeElement& fake);

// Removes a fake from the registry, so that creating `factory` fails again (as on a machine
// without the element). Does nothing for a real element or an unknown name.
void unregister_fake(std::string_view factory);

// The writes made to a fake's properties, in order ("bitrate=4000", "rate-control=cbr"); empty
// for an element that is no fake.
std::vector<std::string> recorded_writes(const gst::Element& element);
// The same for the latest fake named `element_name` ("nvenc_0"), for elements inside a pipeline
// the test cannot reach.
std::vector<std::string> recorded_writes(std::string_view element_name);

// Property sets of the real elements, for tests to extend or trim.
std::vector<FakeProperty> nvenc_properties();  // what every NVENC encoder has
// NVENC H.264 without "b-frames": the chain then sets "bframes" and "zerolatency".
std::vector<FakeProperty> nvenc_h264_properties();
std::vector<FakeProperty> va_encoder_properties();
std::vector<FakeProperty> vaapi_legacy_encoder_properties();
std::vector<FakeProperty> vtenc_properties();
// One property by name: "gdr-mode", "rate-control", "rc-mode", "peak-bitrate", "b-frames",
// "zero-reorder-delay", "bframes", "zerolatency", "preset", "tune", "multi-pass", "qp-range",
// "cabac", "repeat-sequence-header", "target-percentage", "cuda-device-id", "scale-method",
// "qos", "b-adapt"; aborts for another name.
FakeProperty property(std::string_view name);

// Registers the usual fakes: NVENC H.264, H.265 and AV1 encoders under both candidate names
// with the properties given besides the common ones (the H.264 ones with "bframes" and
// "zerolatency" too), `cudaupload`, VA `vapostproc` and `vah264enc`.
void register_default_fakes(const std::vector<FakeProperty>& nvenc_extra = {});

}  // namespace velko::pipeline_test
