// LinkUnicastQuicDatagram: a best-effort link that carries each batch as one unreliable QUIC
// datagram: neither reliable nor streamed, no priorities. It is the link of best-effort
// "quic" locators, and the best-effort half of a mixed-reliability pair, sharing the
// connection of a QUIC stream link or of a reliable UDP link.
// Thread safety: reads and writes may run at once from different tasks (one reader at a
// time); they take no lock.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/quic_common/quic_link_base.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace qurel::links {

// The MTU of a link whose peer takes no datagrams.
inline constexpr std::uint16_t QUIC_DATAGRAM_DEFAULT_MTU = 9216;
inline constexpr std::uint64_t QUIC_DATAGRAM_ACCEPT_THROTTLE_TIME = 100000;  // microseconds

class LinkUnicastQuicDatagram final : public quic::QuicLinkBase {
 public:
  // Source locator: `protocol` ("quic", or "udp" for reliable UDP) at `local` with "rel=0".
  // The MTU is the connection's largest datagram now (QUIC_DATAGRAM_DEFAULT_MTU when the peer
  // takes none), read once. With `watch_until`, the link is closed when that time comes.
  static std::shared_ptr<LinkUnicastQuicDatagram> create(
      quic::QuicConnection connection, SocketAddr local, Locator dst, LinkAuthId auth_id, std::string_view protocol,
      std::optional<std::chrono::system_clock::time_point> watch_until = std::nullopt,
      ExpirationClock clock = system_expiration_clock());

  std::uint16_t get_mtu() const override { return mtu_; }
  bool is_reliable() const override { return false; }
  bool is_streamed() const override { return false; }
  bool supports_priorities() const override { return false; }

  // One datagram per call, the priority ignored; the batch is copied once. Errors, as the
  // connection gives them: "datagrams not supported by peer", "datagram too large",
  // "connection lost: {}".
  asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> write_all(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  // The next datagram, copied to the front of `buffer`. Errors: "QUIC datagram of len {}
  // cannot fit in RX buffer of len {}" (that datagram is lost, the link stays usable); the
  // connection's.
  asio::awaitable<QResult<std::size_t>> read(std::span<std::uint8_t> buffer, std::uint8_t priority) override;
  // Never called on a link that is not streamed: stops the process.
  asio::awaitable<QResult<void>> read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) override;

  struct Private;
  LinkUnicastQuicDatagram(Private, quic::QuicConnection connection, SocketAddr local, Locator dst, LinkAuthId auth_id,
                          std::string_view protocol);

 private:
  const std::uint16_t mtu_;
};

}  // namespace qurel::links
