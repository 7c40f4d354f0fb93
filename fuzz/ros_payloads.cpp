// Fuzz target for the payloads the robot's ROS adapters read from outside: the control topic
// envelope and the three image messages' CDR. Oracles besides the sanitizers: an accepted
// envelope's names are 1 to 512 bytes, its three views lie inside the input in order, and the
// message runs to the input's end; a parsed image message's data lies inside the input.
#include "fuzz_check.hpp"

#include <velko/robot_io/ros_control.hpp>
#include <velko/robot_io/ros_video.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace {

using qurel::fuzz::check;
namespace rc = velko::robot_io::ros_control;

bool inside(const void* p, std::size_t n, std::span<const std::uint8_t> in) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return b >= in.data() && n <= in.size() && b - in.data() <= static_cast<std::ptrdiff_t>(in.size() - n);
}

void read_envelope(std::span<const std::uint8_t> in) {
  const auto envelope = rc::parse_topic_envelope(in);
  if (!envelope) return;
  check(!envelope->topic.empty() && envelope->topic.size() <= rc::kMaxEnvelopeNameBytes, "topic length in 1..512");
  check(!envelope->type.empty() && envelope->type.size() <= rc::kMaxEnvelopeNameBytes, "type length in 1..512");
  check(inside(envelope->topic.data(), envelope->topic.size(), in) && inside(envelope->type.data(), envelope->type.size(), in),
        "names lie inside the input");
  check(envelope->message.data() + envelope->message.size() == in.data() + in.size(), "the message runs to the end");
  check(reinterpret_cast<const std::uint8_t*>(envelope->type.data()) ==
            reinterpret_cast<const std::uint8_t*>(envelope->topic.data()) + envelope->topic.size() + 4,
        "the type follows the topic and its length");
}

void read_images(std::span<const std::uint8_t> in) {
  namespace rv = velko::robot_io::ros_video;
  const auto bytes = std::as_bytes(in);
  if (const auto image = rv::parse_image_cdr(bytes)) {
    check(inside(image->data.data(), image->data.size(), in), "image data lies inside the input");
  }
  if (const auto jpeg = rv::parse_compressed_image_cdr(bytes)) {
    check(inside(jpeg->data.data(), jpeg->data.size(), in), "compressed data lies inside the input");
  }
  if (const auto packet = rv::parse_ffmpeg_packet_cdr(bytes)) {
    check(inside(packet->data.data(), packet->data.size(), in), "packet data lies inside the input");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_envelope(std::span<const std::uint8_t>(data, size));
  read_images(std::span<const std::uint8_t>(data, size));
  return 0;
}
