// Sequence numbers of Frames and Fragments: unsigned 32-bit values modulo the resolution's
// mask (0x7F, 0x3FFF, 0x0FFFFFFF or 0xFFFFFFFF for 8, 16, 32 and 64 bits). b is ahead of a
// when the gap (b - a) & mask is non-zero and at most mask / 2. Every operation that takes a
// number first refuses one with a bit outside the mask: "The sequence number value must be
// smaller than the resolution"; nothing changes then.
// SeqNum is the last number seen, SeqNumGenerator the next number to send, SeqNumWindow the
// best-effort reorder window.
// Thread safety: plain values; their owners lock them.
#pragma once

#include <qurel/protocol/resolution.hpp>
#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace qurel::transport {

// "The sequence number value must be smaller than the resolution".
QError seq_num_resolution_error();

// Whether `b` is ahead of `a` in the cycle of `mask`.
constexpr bool seq_num_ahead(std::uint32_t a, std::uint32_t b, std::uint32_t mask) {
  const std::uint32_t gap = (b - a) & mask;
  return gap != 0 && gap <= mask / 2;
}

class SeqNum {
 public:
  static QResult<SeqNum> create(std::uint32_t value, protocol::Bits resolution);

  std::uint32_t get() const { return value_; }
  std::uint32_t mask() const { return mask_; }
  // The number after this one in the cycle.
  std::uint32_t next() const { return (value_ + 1) & mask_; }

  QResult<void> set(std::uint32_t value);
  // True, and `value` stored, when `value` is ahead; false (unchanged) when it is equal or
  // behind.
  QResult<bool> roll(std::uint32_t value);

 private:
  SeqNum(std::uint32_t value, std::uint32_t mask) : value_(value), mask_(mask) {}

  std::uint32_t value_;
  std::uint32_t mask_;
};

class SeqNumGenerator {
 public:
  static QResult<SeqNumGenerator> create(std::uint32_t initial, protocol::Bits resolution);

  // Hands out the next number and advances to the one after it.
  std::uint32_t get() {
    const std::uint32_t out = value_;
    value_ = (value_ + 1) & mask_;
    return out;
  }
  // The number get() hands out next.
  std::uint32_t now() const { return value_; }
  std::uint32_t mask() const { return mask_; }
  // Makes `value` the next number (also to give back a number drawn for a dropped message).
  QResult<void> set(std::uint32_t value);

 private:
  SeqNumGenerator(std::uint32_t value, std::uint32_t mask) : value_(value), mask_(mask) {}

  std::uint32_t value_;
  std::uint32_t mask_;
};

enum class SeqNumWindowResult : std::uint8_t { Ahead = 0, Reordered = 1, Duplicate = 2, TooOld = 3 };

// "Ahead", "Reordered", "Duplicate", "TooOld".
std::string_view to_string(SeqNumWindowResult result);

// The numbers received within `capacity` of the highest one: bit i of the bitmap says that
// last - i arrived. capacity = min(size, mask / 2 + 1), applied before anything is allocated.
class SeqNumWindow {
 public:
  // Errors: "The sequence number window capacity must be non-zero" (size 0); the resolution
  // error for `initial`.
  static QResult<SeqNumWindow> create(std::uint32_t initial, protocol::Bits resolution, std::uint64_t size);

  // Classifies and records `sn`: ahead of last (it becomes last), a first arrival behind it,
  // a repeat, or too far behind to tell (nothing recorded).
  QResult<SeqNumWindowResult> observe(std::uint32_t sn);
  // Starts again from `last` with nothing recorded.
  QResult<void> reset(std::uint32_t last);

  std::uint32_t last() const { return last_; }
  std::uint32_t capacity() const { return capacity_; }

 private:
  SeqNumWindow(std::uint32_t last, std::uint32_t mask, std::uint32_t capacity);

  bool test(std::uint32_t bit) const { return (bitmap_[bit / 64] >> (bit % 64)) & 1; }
  void mark(std::uint32_t bit) { bitmap_[bit / 64] |= std::uint64_t{1} << (bit % 64); }
  // Moves every mark `gap` positions up (gap < capacity), dropping those that leave it.
  void shift_up(std::uint32_t gap);

  std::vector<std::uint64_t> bitmap_;
  std::uint32_t last_;
  std::uint32_t mask_;
  std::uint32_t capacity_;
};

}  // namespace qurel::transport

template <>
struct fmt::formatter<qurel::transport::SeqNumWindowResult> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::transport::SeqNumWindowResult r, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::transport::to_string(r), ctx);
  }
};
