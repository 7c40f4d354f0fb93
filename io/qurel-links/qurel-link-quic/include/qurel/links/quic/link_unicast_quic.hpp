// LinkUnicastQuic: the reliable, streamed link of "quic" locators over one QUIC connection and
// its streams: one bidirectional stream, and with multistream agreed one stream per priority
// (supports_priorities). Closing it, or releasing it, closes the connection, and with it the
// datagram link of a mixed-reliability pair.
// Thread safety: one reader and one writer per priority slot at a time; the data operations
// take no lock. The other operations may be called from any thread.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/quic_common/quic_link_base.hpp>
#include <qurel/links/quic_common/quic_stream_io.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace qurel::links {

inline constexpr std::uint16_t QUIC_DEFAULT_MTU = 65535;
inline constexpr std::uint64_t QUIC_ACCEPT_THROTTLE_TIME = 100000;  // microseconds

class LinkUnicastQuic final : public quic::QuicLinkBase {
 public:
  // Source locator: "quic" at `local`. With `watch_until`, the link is closed when that time
  // comes.
  static std::shared_ptr<LinkUnicastQuic> create(
      quic::QuicConnection connection, SocketAddr local, Locator dst, quic::QuicStreams streams, LinkAuthId auth_id,
      std::optional<std::chrono::system_clock::time_point> watch_until = std::nullopt,
      ExpirationClock clock = system_expiration_clock());

  std::uint16_t get_mtu() const override { return QUIC_DEFAULT_MTU; }
  bool is_reliable() const override { return true; }
  bool is_streamed() const override { return true; }
  bool supports_priorities() const override { return io_.streams().multistream(); }

  // Errors: "Read error on QUIC link {}: {}" / "Write error on QUIC link {}: {}" with this
  // link's text and the stream's or connection's error.
  asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> write_all(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  // What the stream's send window takes now: the caller's thread makes and sends the packets.
  QResult<std::size_t> try_write(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  QResult<std::size_t> try_write_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                          std::uint8_t priority) override;
  asio::awaitable<QResult<std::size_t>> read(std::span<std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) override;

  struct Private;
  LinkUnicastQuic(Private, quic::QuicConnection connection, SocketAddr local, Locator dst, quic::QuicStreams streams,
                  LinkAuthId auth_id);

 private:
  quic::QuicStreamIo io_;
};

}  // namespace qurel::links
