// RxBuffer: a receive buffer that the slices of received batches share. It is written first
// (a read from the link, a decompression), then its bytes are handed out as slices; a pooled
// buffer goes back to its pool when the last slice cut from it is released.
// RxBufferPool makes them: a pooled buffer while the pool has one, else a fresh zero-filled
// buffer of the same size that is freed rather than pooled.
// Thread safety: a buffer's bytes may be read from any thread once shared; only bytes no
// slice covers yet may still be written, by the one reader of the link. The pool may be used
// from any thread.
#pragma once

#include <qurel/buffers/slice_buffer.hpp>
#include <qurel/collections/recycling_object_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace qurel::transport {

class RxBuffer final : public buffers::SliceBuffer {
 public:
  using Storage = std::vector<std::uint8_t>;

  explicit RxBuffer(collections::RecyclingObject<Storage> storage) : storage_(std::move(storage)) {}
  // A fresh zero-filled buffer of `size` bytes that belongs to no pool.
  static std::shared_ptr<RxBuffer> unpooled(std::size_t size);

  std::span<const std::uint8_t> bytes() const override { return *storage_; }
  std::span<std::uint8_t> writable() { return *storage_; }
  std::size_t size() const { return storage_->size(); }

 private:
  collections::RecyclingObject<Storage> storage_;
};

// Where a batch reader gets a buffer: never null.
using RxBufferFactory = std::function<std::shared_ptr<RxBuffer>()>;

class RxBufferPool {
 public:
  // `count` buffers of `size` zero-filled bytes, all made now.
  RxBufferPool(std::size_t count, std::size_t size);

  std::shared_ptr<RxBuffer> take();
  // A factory that takes from this pool, which must outlive it.
  RxBufferFactory factory() {
    return [this] { return take(); };
  }

  std::size_t buffer_size() const { return size_; }
  std::size_t available() const { return pool_.available(); }

 private:
  const std::size_t size_;
  collections::RecyclingObjectPool<RxBuffer::Storage> pool_;
};

}  // namespace qurel::transport
