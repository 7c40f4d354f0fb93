#include <qurel/transport/internal/common/seq_num.hpp>

#include <algorithm>

namespace qurel::transport {

namespace {

bool inside(std::uint32_t value, std::uint32_t mask) { return (value & ~mask) == 0; }

}  // namespace

QError seq_num_resolution_error() { return QError("The sequence number value must be smaller than the resolution"); }

// ---------------------------------------------------------------------------------------------
// SeqNum

QResult<SeqNum> SeqNum::create(std::uint32_t value, protocol::Bits resolution) {
  const std::uint32_t mask = protocol::bits_mask(resolution);
  if (!inside(value, mask)) return std::unexpected(seq_num_resolution_error());
  return SeqNum(value, mask);
}

QResult<void> SeqNum::set(std::uint32_t value) {
  if (!inside(value, mask_)) return std::unexpected(seq_num_resolution_error());
  value_ = value;
  return {};
}

QResult<bool> SeqNum::roll(std::uint32_t value) {
  if (!inside(value, mask_)) return std::unexpected(seq_num_resolution_error());
  if (!seq_num_ahead(value_, value, mask_)) return false;
  value_ = value;
  return true;
}

// ---------------------------------------------------------------------------------------------
// SeqNumGenerator

QResult<SeqNumGenerator> SeqNumGenerator::create(std::uint32_t initial, protocol::Bits resolution) {
  const std::uint32_t mask = protocol::bits_mask(resolution);
  if (!inside(initial, mask)) return std::unexpected(seq_num_resolution_error());
  return SeqNumGenerator(initial, mask);
}

QResult<void> SeqNumGenerator::set(std::uint32_t value) {
  if (!inside(value, mask_)) return std::unexpected(seq_num_resolution_error());
  value_ = value;
  return {};
}

// ---------------------------------------------------------------------------------------------
// SeqNumWindow

std::string_view to_string(SeqNumWindowResult result) {
  switch (result) {
    case SeqNumWindowResult::Ahead: return "Ahead";
    case SeqNumWindowResult::Reordered: return "Reordered";
    case SeqNumWindowResult::Duplicate: return "Duplicate";
    case SeqNumWindowResult::TooOld: return "TooOld";
  }
  return "Unknown";
}

SeqNumWindow::SeqNumWindow(std::uint32_t last, std::uint32_t mask, std::uint32_t capacity)
    : bitmap_((capacity + 63) / 64, 0), last_(last), mask_(mask), capacity_(capacity) {}

QResult<SeqNumWindow> SeqNumWindow::create(std::uint32_t initial, protocol::Bits resolution, std::uint64_t size) {
  if (size == 0) return std::unexpected(QError("The sequence number window capacity must be non-zero"));
  const std::uint32_t mask = protocol::bits_mask(resolution);
  if (!inside(initial, mask)) return std::unexpected(seq_num_resolution_error());
  const std::uint64_t cap = std::min<std::uint64_t>(size, std::uint64_t{mask} / 2 + 1);
  return SeqNumWindow(initial, mask, static_cast<std::uint32_t>(cap));
}

QResult<void> SeqNumWindow::reset(std::uint32_t last) {
  if (!inside(last, mask_)) return std::unexpected(seq_num_resolution_error());
  last_ = last;
  std::fill(bitmap_.begin(), bitmap_.end(), 0);
  return {};
}

void SeqNumWindow::shift_up(std::uint32_t gap) {
  const std::size_t words = bitmap_.size();
  const std::size_t word_shift = gap / 64;
  const unsigned bit_shift = gap % 64;
  for (std::size_t i = words; i-- > 0;) {
    std::uint64_t v = 0;
    if (i >= word_shift) {
      v = bitmap_[i - word_shift] << bit_shift;
      if (bit_shift != 0 && i > word_shift) v |= bitmap_[i - word_shift - 1] >> (64 - bit_shift);
    }
    bitmap_[i] = v;
  }
  if (const unsigned used = capacity_ % 64; used != 0) {
    bitmap_.back() &= (std::uint64_t{1} << used) - 1;
  }
}

QResult<SeqNumWindowResult> SeqNumWindow::observe(std::uint32_t sn) {
  if (!inside(sn, mask_)) return std::unexpected(seq_num_resolution_error());
  const std::uint32_t gap = (sn - last_) & mask_;
  if (gap != 0 && gap <= mask_ / 2) {
    if (gap < capacity_) {
      shift_up(gap);
    } else {
      std::fill(bitmap_.begin(), bitmap_.end(), 0);
    }
    last_ = sn;
    mark(0);
    return SeqNumWindowResult::Ahead;
  }
  const std::uint32_t back = (last_ - sn) & mask_;
  if (back >= capacity_) return SeqNumWindowResult::TooOld;
  if (test(back)) return SeqNumWindowResult::Duplicate;
  mark(back);
  return SeqNumWindowResult::Reordered;
}

}  // namespace qurel::transport
