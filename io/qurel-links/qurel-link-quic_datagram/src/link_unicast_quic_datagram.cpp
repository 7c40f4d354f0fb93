#include <qurel/links/quic_datagram/link_unicast_quic_datagram.hpp>
#include <qurel/result/assert.hpp>

#include <algorithm>
#include <limits>
#include <vector>

namespace qurel::links {

namespace {

std::uint16_t datagram_mtu(const quic::QuicConnection& connection) {
  const std::size_t largest = connection.connection().max_datagram_size();
  if (largest == 0) return QUIC_DATAGRAM_DEFAULT_MTU;
  return static_cast<std::uint16_t>(std::min<std::size_t>(largest, std::numeric_limits<std::uint16_t>::max()));
}

}  // namespace

struct LinkUnicastQuicDatagram::Private {};

LinkUnicastQuicDatagram::LinkUnicastQuicDatagram(Private, quic::QuicConnection connection, SocketAddr local,
                                                 Locator dst, LinkAuthId auth_id, std::string_view protocol)
    : QuicLinkBase(connection, local, quic::quic_locator(protocol, local, "rel=0"), std::move(dst),
                   std::move(auth_id)),
      mtu_(datagram_mtu(connection)) {}

std::shared_ptr<LinkUnicastQuicDatagram> LinkUnicastQuicDatagram::create(
    quic::QuicConnection connection, SocketAddr local, Locator dst, LinkAuthId auth_id, std::string_view protocol,
    std::optional<std::chrono::system_clock::time_point> watch_until, ExpirationClock clock) {
  auto link = std::make_shared<LinkUnicastQuicDatagram>(Private{}, std::move(connection), local, std::move(dst),
                                                        std::move(auth_id), protocol);
  if (watch_until) link->watch(*watch_until, std::move(clock));
  return link;
}

asio::awaitable<QResult<std::size_t>> LinkUnicastQuicDatagram::write(std::span<const std::uint8_t> buffer,
                                                                     std::uint8_t) {
  // The connection copies the batch into the datagram it queues.
  QResult<void> sent = connection().send_datagram(buffer);
  if (!sent) co_return std::unexpected(sent.error());
  co_return buffer.size();
}

asio::awaitable<QResult<void>> LinkUnicastQuicDatagram::write_all(std::span<const std::uint8_t> buffer,
                                                                  std::uint8_t) {
  co_return connection().send_datagram(buffer);
}

asio::awaitable<QResult<std::size_t>> LinkUnicastQuicDatagram::read(std::span<std::uint8_t> buffer, std::uint8_t) {
  QResult<std::size_t> got = co_await connection().read_datagram(buffer);
  if (!got) {
    if (const auto* too_long = got.error().get<quic::DatagramTooLong>()) {
      co_return std::unexpected(
          QERR("QUIC datagram of len {} cannot fit in RX buffer of len {}", too_long->length, buffer.size()));
    }
    co_return std::unexpected(got.error());
  }
  co_return *got;
}

asio::awaitable<QResult<void>> LinkUnicastQuicDatagram::read_exact(std::span<std::uint8_t>, std::uint8_t) {
  QUREL_ASSERT(false, "internal error: entered unreachable code: read_exact is never called on a datagram link");
  co_return QResult<void>{};
}

}  // namespace qurel::links
