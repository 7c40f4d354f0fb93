#include <velko/transport_core/internal/sequence_filter.hpp>

#include <algorithm>

namespace velko::transport_core::internal {

namespace {

// Spreads patterned sequences over the overflow set (the splitmix64 finaliser).
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// The most the filter reserves up front; a larger window grows as it fills.
constexpr std::size_t reserve_limit = 65536;

std::size_t power_of_two_at_least(std::size_t n) {
  std::size_t size = 16;
  while (size < n) size <<= 1;
  return size;
}

}  // namespace

SequenceFilter::SequenceFilter(std::size_t window) : window_(window) {
  const std::size_t expected = std::min(window, reserve_limit);
  order_.reserve(expected);
  direct_.assign(power_of_two_at_least(2 * expected), empty);
  direct_mask_ = direct_.size() - 1;
  overflow_.assign(16, empty);
  overflow_mask_ = overflow_.size() - 1;
}

bool SequenceFilter::seen_or_remember(std::uint64_t sequence) {
  if (contains(sequence)) return true;
  if (window_ == 0) return false;
  insert(sequence);  // before the oldest leaves: a sequence is never in the ring twice
  if (order_.size() < window_) {
    order_.push_back(sequence);
  } else {
    erase(order_[head_]);
    order_[head_] = sequence;
    head_ = head_ + 1 == window_ ? 0 : head_ + 1;
  }
  return false;
}

bool SequenceFilter::contains(std::uint64_t sequence) const {
  if (sequence == empty) return has_largest_;
  if (direct_[sequence & direct_mask_] == sequence) return true;
  return overflow_stored_ != 0 && overflow_[find(sequence)] == sequence;
}

void SequenceFilter::insert(std::uint64_t sequence) {
  if (sequence == empty) {
    has_largest_ = true;
    return;
  }
  std::uint64_t& slot = direct_[sequence & direct_mask_];
  if (slot == empty) {
    slot = sequence;
    return;
  }
  if (4 * (overflow_stored_ + 1) > overflow_.size()) grow_overflow();
  overflow_[find(sequence)] = sequence;
  ++overflow_stored_;
}

void SequenceFilter::erase(std::uint64_t sequence) {
  if (sequence == empty) {
    has_largest_ = false;
    return;
  }
  std::uint64_t& slot = direct_[sequence & direct_mask_];
  if (slot == sequence) {
    slot = empty;
    return;
  }
  std::size_t hole = find(sequence);
  overflow_[hole] = empty;
  --overflow_stored_;
  // Pull back every later entry of the run that the hole now separates from its home slot.
  for (std::size_t j = (hole + 1) & overflow_mask_; overflow_[j] != empty; j = (j + 1) & overflow_mask_) {
    const std::size_t home = home_of(overflow_[j]);
    const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    overflow_[hole] = overflow_[j];
    overflow_[j] = empty;
    hole = j;
  }
}

std::size_t SequenceFilter::home_of(std::uint64_t sequence) const { return mix(sequence) & overflow_mask_; }

std::size_t SequenceFilter::find(std::uint64_t sequence) const {
  std::size_t i = home_of(sequence);
  while (overflow_[i] != empty && overflow_[i] != sequence) i = (i + 1) & overflow_mask_;
  return i;
}

void SequenceFilter::grow_overflow() {
  std::vector<std::uint64_t> old = std::move(overflow_);
  overflow_.assign(2 * old.size(), empty);
  overflow_mask_ = overflow_.size() - 1;
  for (std::uint64_t s : old) {
    if (s != empty) overflow_[find(s)] = s;
  }
}

}  // namespace velko::transport_core::internal
