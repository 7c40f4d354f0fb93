// The two NACK forms an operator tool sends on a track's NACK key ("{video key}/nack"):
//
//   datagram (kind 13):  13 | version 1 | n u16 | n x packet_seq u64     exactly 4 + 8n bytes
//   pub/sub (no kind):   n u16 | n x frame sequence u64                  at least 2 + 8n bytes
//
// The datagram form asks for lost chunks by packet sequence, the pub/sub form for lost whole
// frames by frame sequence. Both hold big-endian integers; sequences come in message order.
// This system only reads them. Thread safety: pure functions over caller-owned bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace velko::media_wire {

// The sequences of a datagram NACK (empty for n = 0); nothing unless the message is kind 13,
// version 1 and exactly 4 + 8n bytes long.
std::optional<std::vector<std::uint64_t>> parse_nack(std::span<const std::byte> message);

// Outcomes of reading a pub/sub NACK.
struct NackSequences {
  std::vector<std::uint64_t> sequences;  // bytes after 2 + 8n are ignored
};
struct NackIgnored {};  // 0 or 1 byte: skipped without a word
struct NackTruncated {  // fewer bytes than the count promises: skipped with a warning
  std::size_t expected = 0;
  std::size_t actual = 0;
};
using PubSubNack = std::variant<NackSequences, NackIgnored, NackTruncated>;

PubSubNack parse_pubsub_nack(std::span<const std::byte> message);

}  // namespace velko::media_wire
