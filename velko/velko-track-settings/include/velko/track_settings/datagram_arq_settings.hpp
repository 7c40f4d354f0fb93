// DatagramArqSettings: the retransmission and repair settings of a chunked ("datagram" or
// "automatic") video track's publisher. They apply as a whole: a track that has none gets
// DatagramArqSettings{}, every field at its default, never a mix.
// Thread safety: a plain value type.
#pragma once

#include <cstdint>

namespace velko::track_settings {

struct DatagramArqSettings {
  std::uint64_t window = 8;       // RLNC window in source packets (the publisher clamps it to 1..32)
  std::uint64_t deadline = 80;    // ms: the ARQ deadline and the NACK duplicate-suppression hold
  std::uint64_t retx_buf = 4096;  // chunks the retransmit buffer holds
  std::uint64_t hold_off = 3;     // ms; reported in the ARQ log line
  float repair_rate = 0.5F;       // repair packets per source packet (the publisher keeps it ≥ 0)
  std::uint16_t max_nack = 140;   // reported in the ARQ log line

  friend bool operator==(const DatagramArqSettings&, const DatagramArqSettings&) = default;
};

}  // namespace velko::track_settings
