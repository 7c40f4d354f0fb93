#include <qurel/links/link_unicast_trait.hpp>

namespace qurel::links {

asio::awaitable<QResult<void>> LinkUnicastTrait::write_all_vectored(
    std::span<const std::span<const std::uint8_t>> buffers, std::uint8_t priority) {
  for (const auto& buffer : buffers) {
    QResult<void> written = co_await write_all(buffer, priority);
    if (!written) co_return written;
  }
  co_return QResult<void>{};
}

QResult<std::size_t> LinkUnicastTrait::try_write(std::span<const std::uint8_t>, std::uint8_t) { return 0; }

QResult<std::size_t> LinkUnicastTrait::try_write_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                                          std::uint8_t priority) {
  std::size_t total = 0;
  for (const auto& buffer : buffers) {
    QResult<std::size_t> n = try_write(buffer, priority);
    if (!n) return n;
    total += *n;
    if (*n < buffer.size()) break;
  }
  return total;
}

std::optional<std::uint32_t> LinkUnicastTrait::get_peer_uid() const { return std::nullopt; }

}  // namespace qurel::links
