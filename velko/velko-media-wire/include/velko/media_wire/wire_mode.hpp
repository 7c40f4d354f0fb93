// WireMode: how a datagram-capable video track is delivered. Datagram: frames cut into chunks
// with repair coding and NACK retransmission; Reliable: every frame as one chunk with
// `reliable` set, through a reliable publisher, without repair or retransmission. The track
// worker and the adaptation levers switch it at run time. Debug text "Datagram"/"Reliable".
// Thread safety: a plain value type.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <string_view>

namespace velko::media_wire {

enum class WireMode : std::uint8_t {
  Datagram = 0,
  Reliable = 1,
};

constexpr std::string_view wire_mode_name(WireMode mode) {
  return mode == WireMode::Reliable ? "Reliable" : "Datagram";
}

}  // namespace velko::media_wire

// Plain "{}" only: fmt/core.h keeps the headers that include this one light.
template <>
struct fmt::formatter<velko::media_wire::WireMode> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(velko::media_wire::WireMode mode, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", velko::media_wire::wire_mode_name(mode));
  }
};
