// A single-producer single-consumer ring of 16 slots that hands owned values (batches) from
// one side of a transmission pipeline to the other without a lock. Indices only grow (the slot
// is the index modulo 16); each sits on its own 128-byte line; the writer publishes with a
// release store that the reader's acquire load pairs with, and each end caches the other's
// last seen index so that it touches the shared line only when it must.
// Thread safety: one RingWriter user and one RingReader user at a time, on any threads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace qurel::transport {

inline constexpr std::size_t RBLEN = 16;

namespace detail {
template <class T>
struct RingBlock {
  alignas(128) std::atomic<std::size_t> read{0};
  alignas(128) std::atomic<std::size_t> write{0};
  alignas(128) std::array<std::optional<T>, RBLEN> slots{};
};
}  // namespace detail

template <class T>
class RingWriter {
 public:
  explicit RingWriter(std::shared_ptr<detail::RingBlock<T>> block) : block_(std::move(block)) {}

  // Puts `value` in; hands it back when the ring is full.
  std::optional<T> push(T value) {
    const std::size_t w = block_->write.load(std::memory_order_relaxed);
    if (w - cached_read_ == RBLEN) {
      cached_read_ = block_->read.load(std::memory_order_acquire);
      if (w - cached_read_ == RBLEN) return std::optional<T>(std::move(value));
    }
    block_->slots[w % RBLEN].emplace(std::move(value));
    block_->write.store(w + 1, std::memory_order_release);
    return std::nullopt;
  }

 private:
  std::shared_ptr<detail::RingBlock<T>> block_;
  std::size_t cached_read_ = 0;
};

template <class T>
class RingReader {
 public:
  explicit RingReader(std::shared_ptr<detail::RingBlock<T>> block) : block_(std::move(block)) {}

  // The oldest value, or nothing when the ring is empty.
  std::optional<T> pull() {
    const std::size_t r = block_->read.load(std::memory_order_relaxed);
    if (r == cached_write_) {
      cached_write_ = block_->write.load(std::memory_order_acquire);
      if (r == cached_write_) return std::nullopt;
    }
    auto& slot = block_->slots[r % RBLEN];
    std::optional<T> out(std::move(*slot));
    slot.reset();
    block_->read.store(r + 1, std::memory_order_release);
    return out;
  }
  // Whether a value waits, without taking it.
  bool has_value() const {
    return block_->read.load(std::memory_order_relaxed) != block_->write.load(std::memory_order_acquire);
  }

 private:
  std::shared_ptr<detail::RingBlock<T>> block_;
  std::size_t cached_write_ = 0;
};

template <class T>
std::pair<RingWriter<T>, RingReader<T>> make_ring() {
  auto block = std::make_shared<detail::RingBlock<T>>();
  return {RingWriter<T>(block), RingReader<T>(block)};
}

}  // namespace qurel::transport
