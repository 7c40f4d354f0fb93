#include <qurel/transport/internal/common/rx_buffer.hpp>

namespace qurel::transport {

std::shared_ptr<RxBuffer> RxBuffer::unpooled(std::size_t size) {
  return std::make_shared<RxBuffer>(collections::RecyclingObject<Storage>::unpooled(Storage(size)));
}

RxBufferPool::RxBufferPool(std::size_t count, std::size_t size)
    : size_(size), pool_(count, [size] { return RxBuffer::Storage(size); }) {}

std::shared_ptr<RxBuffer> RxBufferPool::take() {
  if (auto pooled = pool_.try_take()) {
    return std::make_shared<RxBuffer>(std::move(*pooled));
  }
  return RxBuffer::unpooled(size_);
}

}  // namespace qurel::transport
