#include <velko/transport_core/gf256.hpp>
#include <velko/transport_core/rlnc.hpp>

#include <velko/media_wire/big_endian.hpp>

#include <qurel/result/assert.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace velko::transport_core {

namespace detail::rlnc {

using media_wire::read_be;
using media_wire::write_be;

// Repairs accumulating at once, at most: two per position of a full window. A rate that owes
// more computes the rest from the window when they are due.
constexpr std::size_t max_accumulating = 2 * rlnc_max_window;

std::size_t clamp_window(std::size_t window) { return std::clamp<std::size_t>(window, 1, rlnc_max_window); }

// The most repairs one packet gives. A window has at most 32 unknowns, so more repairs of it
// tell a receiver nothing new; a rate that owes more (a huge or infinite one from a setting or
// a command) would otherwise make billions of bodies for one packet.
constexpr std::uint32_t max_repairs_per_packet = rlnc_max_window;

struct Owed {
  std::uint32_t due = 0;
  float carried = 0;  // the accumulator for the next call
};

// One call's repairs: owed = rate + accumulator, due = owed truncated toward zero (a negative
// owed gives 0), the rest carries over. Past the cap the excess is dropped, not carried: a sane
// rate set afterwards must not inherit a backlog; a non-finite owed below it (not-a-number,
// minus infinity) carries 0, so that it cannot stick to the accumulator either.
Owed repairs_owed(float rate, float accumulator) {
  const float owed = rate + accumulator;
  if (owed >= static_cast<float>(max_repairs_per_packet + 1)) return {.due = max_repairs_per_packet, .carried = 0};
  if (!std::isfinite(owed)) return {.due = 0, .carried = 0};
  if (owed <= 0) return {.due = 0, .carried = owed};
  const auto due = static_cast<std::uint32_t>(owed);
  return {.due = due, .carried = owed - static_cast<float>(due)};
}

// One step of the coefficient generator, and its output byte (0 and 1 give 1).
constexpr std::uint32_t next_state(std::uint32_t s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}
constexpr std::uint8_t coefficient_of(std::uint32_t s) {
  const auto low = static_cast<std::uint8_t>(s & 0xFF);
  return low <= 1 ? 1 : low;
}
constexpr std::uint32_t first_state(std::uint16_t repair_id) { return (std::uint32_t{repair_id} * 0x9E3779B1u) | 1u; }

}  // namespace detail::rlnc

using namespace detail::rlnc;

void SlidingWindowEncoder::CoefficientRows::fill(std::uint16_t from, std::size_t positions) {
  // One generator is a chain of dependent shifts; the rows' chains run side by side.
  std::array<std::uint32_t, ids> s;
  for (std::size_t r = 0; r < ids; ++r) s[r] = first_state(static_cast<std::uint16_t>(from + r));
  for (std::size_t i = 0; i < positions; ++i) {
    for (std::size_t r = 0; r < ids; ++r) {
      s[r] = next_state(s[r]);
      rows[r][i] = coefficient_of(s[r]);
    }
  }
  first = from;
  width = positions;
}

const std::array<std::uint8_t, rlnc_max_window>& SlidingWindowEncoder::CoefficientRows::of(std::uint16_t id,
                                                                                          std::size_t positions) {
  if (width < positions || static_cast<std::uint16_t>(id - first) >= ids) fill(id, positions);
  return rows[static_cast<std::uint16_t>(id - first)];
}

void rlnc_coefficients(std::uint16_t repair_id, std::span<std::uint8_t> out) {
  std::uint32_t s = first_state(repair_id);
  for (auto& c : out) {
    s = next_state(s);
    c = coefficient_of(s);
  }
}

SlidingWindowEncoder::SlidingWindowEncoder(std::size_t window, float rate)
    : repair_rate(rate),
      window_(clamp_window(window)),
      slots_(window_),
      acc_(max_accumulating),
      sums_(max_accumulating),
      column_(max_accumulating) {
  spare_sums_.reserve(max_accumulating);
}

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
  forget_accumulating();  // their windows were planned with the old size
}

// Every slot in use is padded with zeros to the new slot size, and so is every accumulating
// sum (the sources so far are zero there), so that the kernels run over whole slots.
void SlidingWindowEncoder::grow_slots(std::uint32_t length) {
  slot_size_ = (std::size_t{length} + 63) / 64 * 64;
  for (std::size_t i = 0; i < count_; ++i) slot(i).bytes.resize(slot_size_, std::byte{0});
  for (std::size_t i = 0; i < acc_size_; ++i) acc_[(acc_head_ + i) % max_accumulating].payload.resize(slot_size_, std::byte{0});
}

void SlidingWindowEncoder::forget_accumulating() {
  acc_head_ = 0;
  acc_size_ = 0;
  for (std::size_t i = 0; i < plan_size_; ++i) planned(i).accumulating = 0;
  planned_ = 0;
}

// One more call at the end of the plan, with the arithmetic add_packet always had.
void SlidingWindowEncoder::extend_plan() {
  const Owed owed = repairs_owed(plan_rate_, plan_accumulator_);
  plan_accumulator_ = owed.carried;
  planned(plan_size_) = PlannedCall{.due = owed.due, .accumulator_after = plan_accumulator_, .first_id = plan_next_id_,
                                    .accumulating = 0};
  plan_next_id_ = static_cast<std::uint16_t>(plan_next_id_ + owed.due);
  ++plan_size_;
}

// The planned calls whose window will start at this packet (`sequence`, the newest) begin to
// accumulate now; a call whose window starts earlier missed its first sources and is computed
// from the window when it comes.
void SlidingWindowEncoder::start_accumulating(std::uint64_t sequence) {
  const std::uint64_t oldest = slot(0).sequence;
  for (const std::size_t end = std::min(plan_size_, window_); planned_ < end; ++planned_) {
    const std::size_t ahead = planned_;
    if (ahead > std::numeric_limits<std::uint64_t>::max() - sequence) return;  // past the last sequence: a new run
    const std::uint64_t due = sequence + ahead;
    const std::uint64_t base = due - oldest >= window_ ? due - (window_ - 1) : oldest;
    if (base != sequence) continue;
    PlannedCall& call = planned(ahead);
    for (; call.accumulating < call.due && acc_size_ < max_accumulating; ++call.accumulating) {
      Accumulating& a = acc_[(acc_head_ + acc_size_++) % max_accumulating];
      if (!spare_sums_.empty()) {
        a.payload.swap(spare_sums_.back());
        spare_sums_.pop_back();
      }
      a.payload.assign(slot_size_, std::byte{0});
      a.due = due;
      a.base = base;
      a.count = static_cast<std::uint8_t>(due - base + 1);
      a.id = static_cast<std::uint16_t>(call.first_id + call.accumulating);
      a.coefficients = coefficient_rows_.of(a.id, window_);
    }
  }
}

// The newest packet into every accumulating repair, in one pass over its slot.
void SlidingWindowEncoder::accumulate(const WindowPacket& packet) {
  if (acc_size_ == 0 || slot_size_ == 0) return;
  for (std::size_t i = 0; i < acc_size_; ++i) {
    Accumulating& a = acc_[(acc_head_ + i) % max_accumulating];
    const std::uint64_t position = packet.sequence - a.base;
    QUREL_ASSERT(packet.sequence >= a.base && position < a.count, "an accumulating repair covers the newest packet");
    sums_[i] = a.payload;
    column_[i] = a.coefficients[position];
  }
  gf256::mul_add_rows(std::span(sums_).first(acc_size_), std::span(column_).first(acc_size_), packet.bytes);
}

AddedPacket SlidingWindowEncoder::add_packet(std::uint64_t sequence, std::span<const std::byte> bytes) {
  AddedPacket out;
  add_packet(sequence, bytes, out);
  return out;
}

void SlidingWindowEncoder::add_packet(std::uint64_t sequence, std::span<const std::byte> bytes, AddedPacket& out) {
  QUREL_ASSERT(bytes.size() <= std::numeric_limits<std::uint32_t>::max(), "a source packet's length fits in a u32");
  const auto length = static_cast<std::uint32_t>(bytes.size());
  if (count_ > 0) {
    const std::uint64_t last = slot(count_ - 1).sequence;
    if (last == std::numeric_limits<std::uint64_t>::max() || sequence != last + 1) {
      count_ = 0;
      forget_accumulating();
    }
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

  if (!plan_valid_ || std::bit_cast<std::uint32_t>(repair_rate) != std::bit_cast<std::uint32_t>(plan_rate_)) {
    forget_accumulating();
    plan_size_ = 0;
    plan_valid_ = true;
    plan_rate_ = repair_rate;
    plan_accumulator_ = accumulator_;
    plan_next_id_ = next_repair_id_;
  }
  while (plan_size_ < window_) extend_plan();
  start_accumulating(sequence);
  accumulate(newest);

  const PlannedCall call = planned(0);
  plan_head_ = (plan_head_ + 1) % rlnc_max_window;
  --plan_size_;
  if (planned_ > 0) --planned_;
  accumulator_ = call.accumulator_after;
  emit(call, out);
}

void SlidingWindowEncoder::emit(const PlannedCall& call, AddedPacket& out) {
  out.base = slot(0).sequence;
  out.count = static_cast<std::uint8_t>(count_);
  // Bodies beyond those due wait in spare_bodies_ (a few) for a later call, with their buffers.
  while (out.repairs.size() > call.due) {
    if (spare_bodies_.size() < max_accumulating) spare_bodies_.push_back(std::move(out.repairs.back()));
    out.repairs.pop_back();
  }
  while (out.repairs.size() < call.due && !spare_bodies_.empty()) {
    out.repairs.push_back(std::move(spare_bodies_.back()));
    spare_bodies_.pop_back();
  }
  out.repairs.resize(call.due);
  const std::uint64_t newest = slot(count_ - 1).sequence;
  for (std::uint32_t i = 0; i < call.accumulating; ++i) {
    Accumulating& a = acc_[acc_head_];
    QUREL_ASSERT(a.id == next_repair_id_ && a.due == newest && a.base == out.base && a.count == count_,
                 "the repair accumulated for this packet is the one due now, over the window now");
    const std::span<std::byte> payload = write_head(out.repairs[i], a.id, std::span(a.coefficients).first(count_));
    if (largest_ != 0) std::memcpy(payload.data(), a.payload.data(), largest_);
    spare_sums_.push_back(std::move(a.payload));  // at most max_accumulating: one per repair begun
    acc_head_ = (acc_head_ + 1) % max_accumulating;
    --acc_size_;
    ++next_repair_id_;
  }
  const std::size_t rest = call.due - call.accumulating;
  if (rest == 0) return;
  // The repairs that could not accumulate: all of them in one pass over the window.
  std::vector<std::span<std::byte>> payloads(rest);
  std::vector<std::uint8_t> rows(rest * count_);
  std::array<std::span<const std::byte>, rlnc_max_window> sources;
  for (std::size_t i = 0; i < count_; ++i) sources[i] = std::span(slot(i).bytes).first(largest_);
  for (std::size_t r = 0; r < rest; ++r) {
    const auto row = std::span(rows).subspan(r * count_, count_);
    std::ranges::copy(std::span(coefficient_rows_.of(next_repair_id_, window_)).first(count_), row.begin());
    payloads[r] = write_head(out.repairs[call.accumulating + r], next_repair_id_, row);
    ++next_repair_id_;
  }
  gf256::dot_products(payloads, rows, std::span(sources).first(count_));
}

// Sizes `body` for the window now and writes everything but the payload, which it returns.
std::span<std::byte> SlidingWindowEncoder::write_head(std::vector<std::byte>& body, std::uint16_t id,
                                                      std::span<const std::uint8_t> coefficients) {
  const std::size_t n = count_;
  body.resize(rlnc_repair_header_size + 5 * n + largest_);
  const std::span<std::byte> out(body);
  write_be(out.subspan(0), id);
  write_be(out.subspan(2), slot(0).sequence);
  out[10] = static_cast<std::byte>(n);
  write_be(out.subspan(11), largest_);
  for (std::size_t i = 0; i < n; ++i) {
    write_be(out.subspan(rlnc_repair_header_size + 4 * i), slot(i).length);
    out[rlnc_repair_header_size + 4 * n + i] = static_cast<std::byte>(coefficients[i]);
  }
  return out.subspan(rlnc_repair_header_size + 5 * n);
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
