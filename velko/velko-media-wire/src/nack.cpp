#include <velko/media_wire/big_endian.hpp>
#include <velko/media_wire/message_kind.hpp>
#include <velko/media_wire/nack.hpp>
#include <velko/media_wire/nack_report.hpp>

#include <cmath>
#include <limits>

namespace velko::media_wire {

namespace {

// n big-endian u64 values from `at`, whose size the caller checked to hold them.
std::vector<std::uint64_t> read_sequences(std::span<const std::byte> at, std::size_t n) {
  std::vector<std::uint64_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = read_be<std::uint64_t>(at.subspan(8 * i));
  return out;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> parse_nack(std::span<const std::byte> message) {
  if (message.size() < 4 || message[0] != static_cast<std::byte>(MessageKind::DatagramNack) ||
      message[1] != std::byte{1}) {
    return std::nullopt;
  }
  const std::size_t n = read_be<std::uint16_t>(message.subspan(2));
  if (message.size() != 4 + 8 * n) return std::nullopt;
  return read_sequences(message.subspan(4), n);
}

PubSubNack parse_pubsub_nack(std::span<const std::byte> message) {
  if (message.size() < 2) return NackIgnored{};
  const std::size_t n = read_be<std::uint16_t>(message);
  const std::size_t expected = 2 + 8 * n;
  if (message.size() < expected) return NackTruncated{expected, message.size()};
  return NackSequences{read_sequences(message.subspan(2), n)};
}

std::array<std::byte, nack_report_size> nack_report(double smoothed_rtt_us) {
  std::uint32_t rtt = 0;
  if (smoothed_rtt_us >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    rtt = std::numeric_limits<std::uint32_t>::max();
  } else if (smoothed_rtt_us > 0) {  // false for not-a-number too
    rtt = static_cast<std::uint32_t>(std::round(smoothed_rtt_us));
  }
  std::array<std::byte, nack_report_size> out{};
  out[0] = static_cast<std::byte>(MessageKind::NackReport);
  write_be(std::span(out).subspan(1), rtt);
  return out;
}

std::optional<std::uint32_t> parse_nack_report(std::span<const std::byte> message) {
  if (message.size() < nack_report_size || message[0] != static_cast<std::byte>(MessageKind::NackReport)) {
    return std::nullopt;
  }
  return read_be<std::uint32_t>(message.subspan(1));
}

}  // namespace velko::media_wire
