#include <velko/transport_core/gf256.hpp>
#include <velko/transport_core/rlnc.hpp>

#include <velko/media_wire/big_endian.hpp>

#include <qurel/result/assert.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace velko::transport_core {

namespace detail::rlnc {

using media_wire::read_be;
using media_wire::write_be;

std::size_t clamp_window(std::size_t window) { return std::clamp<std::size_t>(window, 1, rlnc_max_window); }

// Repairs owed: the sum truncated toward zero, saturating; negative and not-a-number give 0.
std::uint32_t repairs_due(float owed) {
  if (std::isnan(owed) || owed <= 0) return 0;
  if (owed >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(owed);
}

}  // namespace detail::rlnc

using namespace detail::rlnc;

void rlnc_coefficients(std::uint16_t repair_id, std::span<std::uint8_t> out) {
  std::uint32_t s = (std::uint32_t{repair_id} * 0x9E3779B1u) | 1u;
  for (auto& c : out) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    const auto low = static_cast<std::uint8_t>(s & 0xFF);
    c = low <= 1 ? 1 : low;
  }
}

SlidingWindowEncoder::SlidingWindowEncoder(std::size_t window, float rate)
    : repair_rate(rate), window_(clamp_window(window)), slots_(window_) {}

SlidingWindowEncoder SlidingWindowEncoder::create(std::size_t window, float repair_rate) {
  return SlidingWindowEncoder(window, repair_rate);
}

void SlidingWindowEncoder::resize_window(std::size_t window) {
  const std::size_t size = clamp_window(window);
  if (size == window_) return;
  std::vector<WindowPacket> slots(size);
  const std::size_t keep = std::min(count_, size);
  for (std::size_t i = 0; i < keep; ++i) slots[i] = std::move(slot(count_ - keep + i));
  slots_ = std::move(slots);
  window_ = size;
  head_ = 0;
  count_ = keep;
}

// Every slot in use is padded with zeros to the new slot size, so that one dot product over
// the largest length reads only the packets and their padding.
void SlidingWindowEncoder::grow_slots(std::uint32_t length) {
  slot_size_ = (std::size_t{length} + 63) / 64 * 64;
  for (std::size_t i = 0; i < count_; ++i) slot(i).bytes.resize(slot_size_, std::byte{0});
}

AddedPacket SlidingWindowEncoder::add_packet(std::uint64_t sequence, std::span<const std::byte> bytes) {
  QUREL_ASSERT(bytes.size() <= std::numeric_limits<std::uint32_t>::max(), "a source packet's length fits in a u32");
  const auto length = static_cast<std::uint32_t>(bytes.size());
  if (count_ > 0) {
    const std::uint64_t last = slot(count_ - 1).sequence;
    if (last == std::numeric_limits<std::uint64_t>::max() || sequence != last + 1) count_ = 0;
  }
  if (length > largest_) {
    largest_ = length;
    if (largest_ > slot_size_) grow_slots(largest_);
  }
  if (count_ == window_) {
    head_ = head_ + 1 == window_ ? 0 : head_ + 1;
    --count_;
  }
  WindowPacket& newest = slot(count_);
  newest.bytes.resize(slot_size_);
  if (length != 0) std::memcpy(newest.bytes.data(), bytes.data(), length);
  if (slot_size_ > length) std::memset(newest.bytes.data() + length, 0, slot_size_ - length);
  newest.sequence = sequence;
  newest.length = length;
  ++count_;

  AddedPacket out{.base = slot(0).sequence, .count = static_cast<std::uint8_t>(count_), .repairs = {}};
  const float owed = repair_rate + accumulator_;
  const std::uint32_t due = repairs_due(owed);
  accumulator_ = owed - static_cast<float>(due);
  for (std::uint32_t i = 0; i < due; ++i) out.repairs.push_back(repair_body(next_repair_id_++));
  return out;
}

std::vector<std::byte> SlidingWindowEncoder::repair_body(std::uint16_t repair_id) {
  const std::size_t n = count_;
  std::vector<std::byte> body(rlnc_repair_header_size + 5 * n + largest_);
  const std::span<std::byte> out(body);
  write_be(out.subspan(0), repair_id);
  write_be(out.subspan(2), slot(0).sequence);
  out[10] = static_cast<std::byte>(n);
  write_be(out.subspan(11), largest_);
  std::array<std::uint8_t, rlnc_max_window> coefficients;  // the first n are set below
  std::array<std::span<const std::byte>, rlnc_max_window> sources;
  rlnc_coefficients(repair_id, std::span(coefficients).first(n));
  for (std::size_t i = 0; i < n; ++i) {
    write_be(out.subspan(rlnc_repair_header_size + 4 * i), slot(i).length);
    out[rlnc_repair_header_size + 4 * n + i] = static_cast<std::byte>(coefficients[i]);
    sources[i] = slot(i).bytes;
  }
  gf256::dot_product(out.subspan(rlnc_repair_header_size + 5 * n), std::span(coefficients).first(n),
                     std::span(sources).first(n));
  return body;
}

bool parse_rlnc_repair(std::span<const std::byte> body, Equation& out) {
  if (body.size() < rlnc_repair_header_size) return false;
  const std::size_t n = std::to_integer<std::size_t>(body[10]);
  if (n < 1 || n > rlnc_max_window) return false;
  const std::size_t payload_size = read_be<std::uint32_t>(body.subspan(11));
  if (body.size() - rlnc_repair_header_size < 5 * n + payload_size) return false;
  const auto base = read_be<std::uint64_t>(body.subspan(2));
  if (base > std::numeric_limits<std::uint64_t>::max() - (n - 1)) return false;

  out.repair_ids.assign(1, read_be<std::uint16_t>(body));
  out.base = base;
  out.lengths.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.lengths[i] = read_be<std::uint32_t>(body.subspan(rlnc_repair_header_size + 4 * i));
  const auto coefficients = body.subspan(rlnc_repair_header_size + 4 * n, n);
  out.coefficients.resize(n);
  std::ranges::transform(coefficients, out.coefficients.begin(), [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
  const auto payload = body.subspan(rlnc_repair_header_size + 5 * n, payload_size);
  out.payload.assign(payload.begin(), payload.end());
  return true;
}

std::optional<Equation> parse_rlnc_repair(std::span<const std::byte> body) {
  Equation e;
  if (!parse_rlnc_repair(body, e)) return std::nullopt;
  return e;
}

}  // namespace velko::transport_core
