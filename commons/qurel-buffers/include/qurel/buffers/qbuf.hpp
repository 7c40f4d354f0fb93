// QBuf: a payload made of an ordered list of QSlices (usually one). Its bytes are the
// concatenation of its slices; copying a QBuf shares the slices, never the bytes.
// Read it with QBufReader, append to it with QBufWriter.
// Thread safety: a value type; copies may be used on different threads.
#pragma once

#include <qurel/buffers/contiguous_bytes.hpp>
#include <qurel/buffers/qslice.hpp>

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qurel::buffers {

class QBuf {
 public:
  QBuf() = default;
  static QBuf from(QSlice slice);
  // A one-slice QBuf holding a copy of `bytes`.
  static QBuf copy_of(std::span<const std::uint8_t> bytes);

  // Appends a slice; an empty one is skipped.
  void push(QSlice slice) {
    if (!slice.empty()) slices_.push_back(std::move(slice));
  }
  // Appends the window [from, to) of `of` (from <= to <= of.len(), checked by the caller),
  // sharing its buffer; an empty window is skipped.
  void push_window(const QSlice& of, std::size_t from, std::size_t to) {
    if (from != to) slices_.emplace_back(QSlice::Window{of, from, to});
  }
  // Releases every slice.
  void clear() { slices_.clear(); }

  // Total bytes of all slices.
  std::size_t len() const {
    std::size_t total = 0;
    for (const auto& s : slices_) total += s.len();
    return total;
  }
  bool is_empty() const { return slices_.empty(); }
  std::span<const QSlice> slices() const { return {slices_.data(), slices_.size()}; }
  // For rewriting slices in place (kinds, shared-memory mapping); keep them non-empty.
  std::span<QSlice> slices_mut() { return {slices_.data(), slices_.size()}; }

  // With zero or one slice a borrowed view, otherwise a new concatenation in order.
  ContiguousBytes contiguous() const;
  std::vector<std::uint8_t> to_vec() const;

  // Two QBufs are equal when their bytes are, however they are sliced.
  friend bool operator==(const QBuf& a, const QBuf& b);

 private:
  boost::container::small_vector<QSlice, 1> slices_;
};

}  // namespace qurel::buffers
