#include <velko/media_wire/big_endian.hpp>
#include <velko/media_wire/encoder_control.hpp>

#include <qurel/protocol/utf8.hpp>

#include <algorithm>

namespace velko::media_wire {

namespace {

constexpr std::uint8_t keyframe_command = 1;
constexpr std::uint8_t keyframe_command_alt = 2;
constexpr std::uint8_t codec_switch_command = 4;
constexpr std::uint8_t ltr_ack_command = 5;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// The header of `command`: the command byte, version 1 and six reserved zero bytes.
void start(std::vector<std::byte>& out, std::uint8_t command, std::size_t argument_size) {
  out.assign(encoder_control_header_size + argument_size, std::byte{0});
  out[0] = static_cast<std::byte>(command);
  out[1] = std::byte{1};
}

}  // namespace

std::optional<EncoderCommand> parse_encoder_control(std::span<const std::byte> message) {
  if (message.size() < encoder_control_header_size || message[1] != std::byte{1}) return std::nullopt;
  const auto argument = message.subspan(encoder_control_header_size);
  switch (const auto command = std::to_integer<std::uint8_t>(message[0])) {
    case keyframe_command:
    case keyframe_command_alt:
      return KeyframeRequest{command};
    case codec_switch_command: {
      const std::string_view text(reinterpret_cast<const char*>(argument.data()), argument.size());
      if (!qurel::protocol::is_valid_utf8(text)) return std::nullopt;
      const auto name = trim(text);
      if (name.empty()) return std::nullopt;
      return CodecSwitch{name};
    }
    case ltr_ack_command:
      if (argument.size() < 8) return std::nullopt;
      return LongTermReferenceAck{read_be<std::uint64_t>(argument)};
    default:
      return std::nullopt;
  }
}

void write_encoder_control(std::vector<std::byte>& out, const EncoderCommand& command) {
  if (const auto* keyframe = std::get_if<KeyframeRequest>(&command)) {
    start(out, keyframe->command == keyframe_command_alt ? keyframe_command_alt : keyframe_command, 0);
  } else if (const auto* codec = std::get_if<CodecSwitch>(&command)) {
    start(out, codec_switch_command, codec->encoder.size());
    std::ranges::transform(codec->encoder, out.begin() + encoder_control_header_size,
                           [](char c) { return static_cast<std::byte>(c); });
  } else {
    start(out, ltr_ack_command, 8);
    write_be(std::span(out).subspan(encoder_control_header_size), std::get<LongTermReferenceAck>(command).sequence);
  }
}

}  // namespace velko::media_wire
