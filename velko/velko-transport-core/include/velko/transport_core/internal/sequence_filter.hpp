// SequenceFilter: remembers the latest `window` distinct u64 sequences, for the reassembler's
// duplicate filter: a first-in first-out ring of the sequences, and for lookups a table
// indexed by a sequence's low bits, at least twice the window long, so that a stream's
// consecutive sequences each find their own slot. A sequence whose slot is taken goes to an
// open-addressing hash set (linear probing, deletion by backward shift, at most a quarter
// full) that starts small and grows only when such collisions happen. Membership is exact
// either way; a steady stream costs no allocation and one table access per operation.
// Thread safety: a plain single-threaded class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velko::transport_core::internal {

class SequenceFilter {
 public:
  explicit SequenceFilter(std::size_t window);

  // True when `sequence` is remembered. Otherwise remembers it, forgetting the oldest one when
  // the window is full, and returns false.
  bool seen_or_remember(std::uint64_t sequence);

  std::size_t size() const { return order_.size(); }

 private:
  // Both tables mark an empty slot with the largest value; that value itself is kept apart.
  static constexpr std::uint64_t empty = UINT64_MAX;

  bool contains(std::uint64_t sequence) const;
  void insert(std::uint64_t sequence);
  void erase(std::uint64_t sequence);
  std::size_t home_of(std::uint64_t sequence) const;
  // The overflow slot holding `sequence`, or the empty slot that ends its probe run.
  std::size_t find(std::uint64_t sequence) const;
  void grow_overflow();

  std::size_t window_;
  std::vector<std::uint64_t> direct_;  // a power of two long
  std::size_t direct_mask_ = 0;
  std::vector<std::uint64_t> overflow_;  // a power of two long
  std::size_t overflow_mask_ = 0;
  std::size_t overflow_stored_ = 0;
  bool has_largest_ = false;
  // The ring, oldest at head_ once full.
  std::vector<std::uint64_t> order_;
  std::size_t head_ = 0;
};

}  // namespace velko::transport_core::internal
