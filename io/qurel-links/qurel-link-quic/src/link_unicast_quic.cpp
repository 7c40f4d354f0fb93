#include <qurel/links/quic/link_unicast_quic.hpp>

namespace qurel::links {

struct LinkUnicastQuic::Private {};

LinkUnicastQuic::LinkUnicastQuic(Private, quic::QuicConnection connection, SocketAddr local, Locator dst,
                                 quic::QuicStreams streams, LinkAuthId auth_id)
    : QuicLinkBase(std::move(connection), local, quic::quic_locator("quic", local), std::move(dst),
                   std::move(auth_id)),
      // The link outlives its streams: the name is asked for only while an operation runs.
      io_(std::move(streams), [this] { return to_string(); }) {}

std::shared_ptr<LinkUnicastQuic> LinkUnicastQuic::create(quic::QuicConnection connection, SocketAddr local,
                                                         Locator dst, quic::QuicStreams streams, LinkAuthId auth_id,
                                                         std::optional<std::chrono::system_clock::time_point> watch_until,
                                                         ExpirationClock clock) {
  auto link = std::make_shared<LinkUnicastQuic>(Private{}, std::move(connection), local, std::move(dst),
                                                std::move(streams), std::move(auth_id));
  if (watch_until) link->watch(*watch_until, std::move(clock));
  return link;
}

asio::awaitable<QResult<std::size_t>> LinkUnicastQuic::write(std::span<const std::uint8_t> buffer,
                                                             std::uint8_t priority) {
  return io_.write(buffer, priority);
}

asio::awaitable<QResult<void>> LinkUnicastQuic::write_all(std::span<const std::uint8_t> buffer,
                                                          std::uint8_t priority) {
  return io_.write_all(buffer, priority);
}

QResult<std::size_t> LinkUnicastQuic::try_write(std::span<const std::uint8_t> buffer, std::uint8_t priority) {
  const std::span<const std::uint8_t> one[] = {buffer};
  return io_.try_write_vectored(one, priority);
}

QResult<std::size_t> LinkUnicastQuic::try_write_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                                         std::uint8_t priority) {
  return io_.try_write_vectored(buffers, priority);
}

asio::awaitable<QResult<std::size_t>> LinkUnicastQuic::read(std::span<std::uint8_t> buffer, std::uint8_t priority) {
  return io_.read(buffer, priority);
}

asio::awaitable<QResult<void>> LinkUnicastQuic::read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) {
  return io_.read_exact(buffer, priority);
}

}  // namespace qurel::links
