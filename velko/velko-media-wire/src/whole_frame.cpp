#include <velko/media_wire/big_endian.hpp>
#include <velko/media_wire/whole_frame.hpp>

#include <algorithm>

namespace velko::media_wire {

namespace {

// Where one accepted form keeps its fields.
struct FrameForm {
  std::size_t min_size;
  std::size_t sequence_at;  // the time follows the sequence, the payload the time
  bool has_flags;
  bool capture_time;
};

std::optional<FrameForm> form_of(MessageKind kind) {
  switch (kind) {
    case MessageKind::WholeFrameLegacy:
      return FrameForm{17, 1, false, false};
    case MessageKind::WholeFrameLegacyPadded:
      return FrameForm{26, 10, false, false};
    case MessageKind::WholeFrame:
      return FrameForm{18, 2, true, false};
    case MessageKind::WholeFramePadded:
      return FrameForm{27, 11, true, false};
    case MessageKind::WholeFrameCaptureLegacy:
    case MessageKind::WholeFrameCapture:
      return FrameForm{18, 2, true, true};
    default:
      return std::nullopt;
  }
}

}  // namespace

bool WholeFrameHeader::write(std::span<std::byte> buffer) const {
  if (buffer.size() < size) return false;
  buffer[0] = static_cast<std::byte>(time_kind);
  buffer[1] = static_cast<std::byte>(flags);
  write_be(buffer.subspan(2), sequence);
  write_be(buffer.subspan(10), time_us);
  return true;
}

void WholeFrameHeader::append(std::vector<std::byte>& out, std::span<const std::byte> payload) const {
  const std::size_t at = out.size();
  out.resize(at + size + payload.size());
  write(std::span(out).subspan(at));
  std::ranges::copy(payload, out.begin() + static_cast<std::ptrdiff_t>(at + size));
}

std::optional<WholeFrame> parse_whole_frame(std::span<const std::byte> message) {
  if (message.empty()) return std::nullopt;
  const auto kind = static_cast<MessageKind>(message[0]);
  const auto form = form_of(kind);
  if (!form || message.size() < form->min_size) return std::nullopt;
  WholeFrame f;
  f.kind = kind;
  f.sequence = read_be<std::uint64_t>(message.subspan(form->sequence_at));
  f.time_us = read_be<std::uint64_t>(message.subspan(form->sequence_at + 8));
  f.payload = message.subspan(form->sequence_at + 16);
  if (form->has_flags) {
    f.flags = std::to_integer<std::uint8_t>(message[1]);
    f.keyframe = (f.flags & frame_flags::keyframe) != 0;
  }
  if (form->capture_time && f.time_us != 0) f.capture_us = f.time_us;
  return f;
}

bool keyframe_from_nal_types(std::span<const std::uint8_t> nal_first_bytes) {
  const auto h264_idr = [](std::uint8_t b) { return (b & 0x1F) == 5; };
  const auto h265_irap = [](std::uint8_t b) {
    const int type = (b >> 1) & 0x3F;
    return type >= 19 && type <= 21;
  };
  return std::ranges::any_of(nal_first_bytes, h264_idr) || std::ranges::any_of(nal_first_bytes, h265_irap);
}

}  // namespace velko::media_wire
