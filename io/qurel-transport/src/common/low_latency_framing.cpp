#include <qurel/transport/internal/common/low_latency_framing.hpp>

#include <qurel/codec/transport_codec.hpp>

#include <limits>

namespace qurel::transport {

QResult<void> frame_low_latency(std::vector<std::uint8_t>& out, const message::TransportMessageLowLatencyRef& msg,
                                bool is_streamed) {
  const std::size_t start = out.size();
  if (is_streamed) out.resize(start + kLowLatencyLenBytes, 0);
  auto written = codec::serialize_low_latency(out, msg);
  if (!written) {
    out.resize(start);
    return written;
  }
  if (is_streamed) {
    const std::size_t len = out.size() - start - kLowLatencyLenBytes;
    if (len > std::numeric_limits<std::uint32_t>::max()) {
      out.resize(start);
      return std::unexpected(QERR("Error serializing message {}", msg));
    }
    for (std::size_t i = 0; i < kLowLatencyLenBytes; ++i) {
      out[start + i] = static_cast<std::uint8_t>(len >> (8 * i));
    }
  }
  return {};
}

QResult<std::size_t> low_latency_len(std::span<const std::uint8_t, kLowLatencyLenBytes> prefix,
                                     std::size_t buffer_len) {
  std::uint32_t len = 0;
  for (std::size_t i = 0; i < kLowLatencyLenBytes; ++i) len |= static_cast<std::uint32_t>(prefix[i]) << (8 * i);
  if (len > buffer_len) {
    return std::unexpected(QERR("Batch len is invalid. Received {} but negotiated max len is {}.", len, buffer_len));
  }
  return std::size_t{len};
}

}  // namespace qurel::transport
