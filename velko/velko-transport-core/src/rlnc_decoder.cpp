#include <velko/transport_core/gf256.hpp>
#include <velko/transport_core/rlnc.hpp>

#include <qurel/log/log.hpp>

#include <algorithm>
#include <limits>

namespace velko::transport_core {

namespace detail::rlnc_decoder {

constexpr const char* log_target = "velko_network::rlnc";

// A length the caller's equation did not give: the whole payload is the source.
constexpr std::uint32_t unknown_length = std::numeric_limits<std::uint32_t>::max();

// Bounds on the widest equation kept, in positions: a full window at least; no more than this
// at most, whatever the horizon, so that no input makes an equation's buffers grow unbounded.
constexpr std::uint64_t min_width = rlnc_max_window;
constexpr std::uint64_t max_width = 65536;

// Retired equations and pruned sources kept for their buffers.
constexpr std::size_t spare_equations = 8;
constexpr std::size_t spare_sources = 64;

struct NonZeros {
  std::size_t count = 0;
  std::size_t first = 0;
};

NonZeros non_zeros(const std::vector<std::uint8_t>& coefficients) {
  NonZeros n;
  for (std::size_t i = coefficients.size(); i-- > 0;) {
    if (coefficients[i] != 0) {
      ++n.count;
      n.first = i;
    }
  }
  return n;
}

std::uint64_t last_sequence(const Equation& e) { return e.base + (e.coefficients.size() - 1); }

// Grows `e` to cover [low, high], new positions with coefficient 0 and length 0.
void widen(Equation& e, std::uint64_t low, std::uint64_t high) {
  const std::size_t front = e.base - low;
  const std::size_t size = high - low + 1;
  e.coefficients.insert(e.coefficients.begin(), front, 0);
  e.coefficients.resize(size, 0);
  e.lengths.insert(e.lengths.begin(), front, 0);
  e.lengths.resize(size, 0);
  e.base = low;
}

RecoveredPackets plain(std::vector<Recovery> recoveries) {
  RecoveredPackets out;
  out.reserve(recoveries.size());
  for (auto& r : recoveries) out.emplace_back(r.sequence, std::move(r.bytes));
  return out;
}

}  // namespace detail::rlnc_decoder

using namespace detail::rlnc_decoder;

SlidingWindowDecoder::SlidingWindowDecoder(std::size_t capacity, std::uint64_t horizon)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      horizon_(horizon),
      max_span_(std::clamp(horizon > max_width ? max_width : 2 * horizon, min_width, max_width) - 1) {}

SlidingWindowDecoder SlidingWindowDecoder::create(std::size_t capacity, std::uint64_t horizon) {
  return SlidingWindowDecoder(capacity, horizon);
}

RecoveredPackets SlidingWindowDecoder::add_source(std::uint64_t sequence, std::span<const std::byte> bytes) {
  return plain(add_source_detailed(sequence, bytes));
}

RecoveredPackets SlidingWindowDecoder::add_repair(const Equation& repair) { return plain(add_repair_detailed(repair)); }

std::vector<Recovery> SlidingWindowDecoder::add_source_detailed(std::uint64_t sequence,
                                                                 std::span<const std::byte> bytes) {
  std::vector<Recovery> out;
  highest_ = std::max(highest_, sequence);
  store(sequence, bytes);
  substitute_into_pending(sequence, bytes);
  solve(out);
  prune();
  return out;
}

std::vector<Recovery> SlidingWindowDecoder::add_repair_detailed(const Equation& repair) {
  std::vector<Recovery> out;
  const std::size_t n = repair.coefficients.size();
  if (n == 0 || n - 1 > max_span_ || repair.base > std::numeric_limits<std::uint64_t>::max() - (n - 1)) {
    QLOG(debug, log_target, "dropping a repair over {} positions from {}", n, repair.base);
    return out;
  }
  // A repair over known sources only teaches nothing: skip its payload work.
  if (all_known(repair)) return out;

  work_.repair_ids = repair.repair_ids;
  work_.base = repair.base;
  work_.coefficients = repair.coefficients;
  work_.lengths.assign(repair.lengths.begin(), repair.lengths.begin() + static_cast<std::ptrdiff_t>(std::min(n, repair.lengths.size())));
  work_.lengths.resize(n, unknown_length);
  work_.payload = repair.payload;

  substitute_known(work_);
  if (!reduce(work_)) return out;
  const NonZeros left = non_zeros(work_.coefficients);
  if (left.count == 0) {
    solve(out);
    return out;
  }
  if (left.count == 1) {
    solve_single(work_, left.first, out);
  } else {
    if (pending_.size() >= capacity_) retire(0);
    pending_.push_back(std::move(work_));
    work_ = spare_equation();
  }
  solve(out);
  prune();
  return out;
}

bool SlidingWindowDecoder::all_known(const Equation& e) const {
  auto it = known_.lower_bound(e.base);
  for (std::size_t i = 0; i < e.coefficients.size(); ++i) {
    if (e.coefficients[i] == 0) continue;
    const std::uint64_t sequence = e.base + i;
    while (it != known_.end() && it->first < sequence) ++it;
    if (it == known_.end() || it->first != sequence) return false;
  }
  return true;
}

void SlidingWindowDecoder::substitute_known(Equation& e) const {
  auto it = known_.lower_bound(e.base);
  for (std::size_t i = 0; i < e.coefficients.size() && it != known_.end(); ++i) {
    const std::uint64_t sequence = e.base + i;
    while (it != known_.end() && it->first < sequence) ++it;
    if (e.coefficients[i] == 0 || it == known_.end() || it->first != sequence) continue;
    gf256::mul_add(e.payload, it->second, e.coefficients[i]);
    e.coefficients[i] = 0;
  }
}

// Eliminates e's leading unknowns with pending equations whose pivot (first non-zero
// coefficient) falls on them. False when e would grow wider than an equation may be.
bool SlidingWindowDecoder::reduce(Equation& e) {
  std::size_t budget = pending_.size() + 32;
  std::size_t current = 0;
  while (true) {
    const NonZeros lead = non_zeros(e.coefficients);
    if (lead.count == 0) return true;
    const std::uint64_t t = e.base + lead.first;
    std::size_t pivot_at = 0;
    for (; current < pending_.size(); ++current) {
      pivot_at = non_zeros(pending_[current].coefficients).first;
      if (pending_[current].base + pivot_at == t) break;
    }
    if (current == pending_.size()) return true;
    const Equation& p = pending_[current];

    const std::uint64_t low = std::min(e.base, p.base);
    const std::uint64_t high = std::max(last_sequence(e), last_sequence(p));
    if (high - low > max_span_) {
      QLOG(debug, log_target, "dropping a repair that would span {} positions from {}", high - low + 1, low);
      return false;
    }
    const std::uint8_t f = gf256::divide(e.coefficients[lead.first], p.coefficients[pivot_at]);
    if (e.payload.size() < p.payload.size()) e.payload.resize(p.payload.size(), std::byte{0});
    gf256::mul_add(e.payload, p.payload, f);
    for (auto id : p.repair_ids) {
      if (std::ranges::find(e.repair_ids, id) == e.repair_ids.end()) e.repair_ids.push_back(id);
    }
    if (low < e.base || high > last_sequence(e)) widen(e, low, high);
    const std::size_t offset = p.base - e.base;
    for (std::size_t k = 0; k < p.coefficients.size(); ++k) {
      e.coefficients[offset + k] ^= gf256::mul(f, p.coefficients[k]);
      if (k < p.lengths.size()) e.lengths[offset + k] = std::max(e.lengths[offset + k], p.lengths[k]);
    }
    if (--budget == 0) return true;
  }
}

// Solves e, whose only non-zero coefficient is at `position`: the source is e's payload
// divided by it, cut to the source's length.
void SlidingWindowDecoder::solve_single(Equation& e, std::size_t position, std::vector<Recovery>& out) {
  const std::uint64_t sequence = e.base + position;
  const std::uint32_t length = position < e.lengths.size() ? e.lengths[position] : unknown_length;
  const std::size_t size = std::min<std::size_t>(e.payload.size(), length);
  Recovery r;
  r.sequence = sequence;
  r.repair_ids = e.repair_ids;
  r.bytes.assign(size, std::byte{0});
  gf256::mul_add(r.bytes, e.payload, gf256::inverse(e.coefficients[position]));
  e.coefficients[position] = 0;
  highest_ = std::max(highest_, sequence);
  store(sequence, r.bytes);
  substitute_into_pending(sequence, r.bytes);
  out.push_back(std::move(r));
}

void SlidingWindowDecoder::store(std::uint64_t sequence, std::span<const std::byte> bytes) {
  if (auto it = known_.find(sequence); it != known_.end()) {
    it->second.assign(bytes.begin(), bytes.end());
  } else if (!spare_nodes_.empty()) {
    auto node = std::move(spare_nodes_.back());
    spare_nodes_.pop_back();
    node.key() = sequence;
    node.mapped().assign(bytes.begin(), bytes.end());
    known_.insert(std::move(node));
  } else {
    known_.emplace(sequence, std::vector<std::byte>(bytes.begin(), bytes.end()));
  }
}

void SlidingWindowDecoder::substitute_into_pending(std::uint64_t sequence, std::span<const std::byte> bytes) {
  for (auto& p : pending_) {
    if (sequence < p.base || sequence > last_sequence(p)) continue;
    auto& c = p.coefficients[sequence - p.base];
    if (c == 0) continue;
    gf256::mul_add(p.payload, bytes, c);
    c = 0;
  }
}

void SlidingWindowDecoder::solve(std::vector<Recovery>& out) {
  bool recovered = true;
  while (recovered) {
    recovered = false;
    ++stats_.solve_passes;
    for (std::size_t i = 0; i < pending_.size();) {
      const NonZeros n = non_zeros(pending_[i].coefficients);
      if (n.count >= 2) {
        ++i;
        continue;
      }
      // Out of the list first, so that substituting its source does not touch it.
      Equation e = std::move(pending_[i]);
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      if (n.count == 1) {
        solve_single(e, n.first, out);
        recovered = true;
      }
      if (spare_.size() < spare_equations) spare_.push_back(std::move(e));
    }
  }
}

void SlidingWindowDecoder::prune() {
  if (highest_ < horizon_) return;
  const std::uint64_t cutoff = highest_ - horizon_;
  while (!known_.empty() && known_.begin()->first < cutoff) {
    auto node = known_.extract(known_.begin());
    if (spare_nodes_.size() < spare_sources) spare_nodes_.push_back(std::move(node));
    ++stats_.pruned_sources;
  }
  for (std::size_t i = 0; i < pending_.size();) {
    if (last_sequence(pending_[i]) < cutoff) {
      retire(i);
      ++stats_.pruned_equations;
    } else {
      ++i;
    }
  }
}

void SlidingWindowDecoder::retire(std::size_t pending_index) {
  if (spare_.size() < spare_equations) spare_.push_back(std::move(pending_[pending_index]));
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(pending_index));
}

Equation SlidingWindowDecoder::spare_equation() {
  if (spare_.empty()) return {};
  Equation e = std::move(spare_.back());
  spare_.pop_back();
  return e;
}

}  // namespace velko::transport_core
