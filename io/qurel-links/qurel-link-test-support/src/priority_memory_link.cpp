#include <qurel/link_test/priority_memory_link.hpp>

namespace qurel::link_test {

std::pair<std::shared_ptr<PriorityMemoryLink>, std::shared_ptr<PriorityMemoryLink>> PriorityMemoryLink::pair(
    std::uint16_t mtu) {
  Streams ours;
  Streams theirs;
  for (std::size_t i = 0; i < kStreams; ++i) {
    std::tie(ours[i], theirs[i]) = MemoryLink::pair({.streamed = true, .mtu = mtu});
  }
  return {std::make_shared<PriorityMemoryLink>(std::move(ours)), std::make_shared<PriorityMemoryLink>(std::move(theirs))};
}

QResult<MemoryLink*> PriorityMemoryLink::stream(std::uint8_t priority) const {
  if (priority >= kStreams && priority != 255) {
    return std::unexpected(QERR("No stream for priority {} on memory link {}", priority, to_string()));
  }
  return streams_[index(priority)].get();
}

asio::awaitable<QResult<std::size_t>> PriorityMemoryLink::write(std::span<const std::uint8_t> buffer,
                                                                std::uint8_t priority) {
  auto s = stream(priority);
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return co_await (*s)->write(buffer, priority);
}

asio::awaitable<QResult<void>> PriorityMemoryLink::write_all(std::span<const std::uint8_t> buffer,
                                                             std::uint8_t priority) {
  auto s = stream(priority);
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return co_await (*s)->write_all(buffer, priority);
}

asio::awaitable<QResult<std::size_t>> PriorityMemoryLink::read(std::span<std::uint8_t> buffer, std::uint8_t priority) {
  auto s = stream(priority);
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return co_await (*s)->read(buffer, priority);
}

asio::awaitable<QResult<void>> PriorityMemoryLink::read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) {
  auto s = stream(priority);
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return co_await (*s)->read_exact(buffer, priority);
}

asio::awaitable<QResult<void>> PriorityMemoryLink::close() {
  for (const auto& s : streams_) (void)co_await s->close();
  co_return QResult<void>{};
}

}  // namespace qurel::link_test
