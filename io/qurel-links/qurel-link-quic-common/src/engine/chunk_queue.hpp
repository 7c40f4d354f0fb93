// ChunkQueue: a byte queue in fixed-size chunks whose bytes never move while queued, so that
// ngtcp2 may point into them until they are acknowledged. Positions are absolute offsets
// (stream offsets): bytes are appended at end(), released from begin(). Freed chunks go back
// to a ChunkPool and are reused, so steady traffic allocates nothing.
// Thread safety: none; the owning connection's lock guards both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace qurel::links::quic::detail {

inline constexpr std::size_t kChunkSize = 16384;

struct Chunk {
  std::array<std::uint8_t, kChunkSize> bytes;
};

class ChunkPool {
 public:
  explicit ChunkPool(std::size_t keep) : keep_(keep) {}

  std::unique_ptr<Chunk> get() {
    if (free_.empty()) return std::make_unique<Chunk>();
    std::unique_ptr<Chunk> chunk = std::move(free_.back());
    free_.pop_back();
    return chunk;
  }
  void put(std::unique_ptr<Chunk> chunk) {
    if (free_.size() < keep_) free_.push_back(std::move(chunk));
  }

 private:
  std::size_t keep_;
  std::vector<std::unique_ptr<Chunk>> free_;
};

class ChunkQueue {
 public:
  std::uint64_t begin() const { return begin_; }
  std::uint64_t end() const { return end_; }
  std::uint64_t size() const { return end_ - begin_; }

  void append(std::span<const std::uint8_t> bytes, ChunkPool& pool) {
    while (!bytes.empty()) {
      const std::size_t used = static_cast<std::size_t>((end_ - base_) % kChunkSize);
      if (used == 0 && end_ - base_ == chunks_.size() * kChunkSize) chunks_.push_back(pool.get());
      const std::size_t n = std::min(bytes.size(), kChunkSize - used);
      std::memcpy(chunks_.back()->bytes.data() + used, bytes.data(), n);
      end_ += n;
      bytes = bytes.subspan(n);
    }
  }

  // Up to `max` contiguous pieces from `from` (begin() <= from <= end()) to end(); returns
  // how many were written to `out`. Valid until the bytes are released.
  std::size_t pieces(std::uint64_t from, std::span<std::span<const std::uint8_t>> out) const {
    std::size_t n = 0;
    while (from < end_ && n < out.size()) {
      const std::uint64_t rel = from - base_;
      const std::size_t index = static_cast<std::size_t>(rel / kChunkSize);
      const std::size_t offset = static_cast<std::size_t>(rel % kChunkSize);
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize - offset, end_ - from));
      out[n++] = std::span<const std::uint8_t>(chunks_[index]->bytes.data() + offset, len);
      from += len;
    }
    return n;
  }

  // Copies from begin() into `out` and releases what it copied; returns the count.
  std::size_t take(std::span<std::uint8_t> out, ChunkPool& pool) {
    std::size_t copied = 0;
    std::array<std::span<const std::uint8_t>, 8> parts;
    while (copied < out.size() && begin_ < end_) {
      const std::size_t n = pieces(begin_, parts);
      for (std::size_t i = 0; i < n && copied < out.size(); ++i) {
        const std::size_t len = std::min(parts[i].size(), out.size() - copied);
        std::memcpy(out.data() + copied, parts[i].data(), len);
        copied += len;
        release_until(begin_ + len, pool);
      }
    }
    return copied;
  }

  // Drops the bytes before `offset` (clamped to end()); chunks wholly before it go back.
  void release_until(std::uint64_t offset, ChunkPool& pool) {
    begin_ = std::max(begin_, std::min(offset, end_));
    while (!chunks_.empty() && begin_ - base_ >= kChunkSize) {
      pool.put(std::move(chunks_.front()));
      chunks_.pop_front();
      base_ += kChunkSize;
    }
    // An emptied queue restarts at a chunk boundary so its last chunk can be reused.
    if (begin_ == end_ && !chunks_.empty()) {
      pool.put(std::move(chunks_.front()));
      chunks_.clear();
      base_ = begin_;
    }
  }

  void clear(ChunkPool& pool) { release_until(end_, pool); }

  // Puts `bytes` in front of what is queued, as if they had been appended first. Copies the
  // queue; positions restart at 0 (for a queue whose positions mean nothing to its owner).
  void prepend(std::span<const std::uint8_t> bytes, ChunkPool& pool) {
    ChunkQueue rebuilt;
    rebuilt.append(bytes, pool);
    std::array<std::span<const std::uint8_t>, 8> parts;
    for (std::uint64_t at = begin_; at < end_;) {
      const std::size_t n = pieces(at, parts);
      for (std::size_t i = 0; i < n; ++i) {
        rebuilt.append(parts[i], pool);
        at += parts[i].size();
      }
    }
    clear(pool);
    *this = std::move(rebuilt);
  }

 private:
  // Offset of chunks_.front()'s first byte.
  std::uint64_t base_ = 0;
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
  std::deque<std::unique_ptr<Chunk>> chunks_;
};

}  // namespace qurel::links::quic::detail
