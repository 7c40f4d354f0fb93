// LinkUnicastQuicUnsecure: the carrier of reliable UDP links ("udp" with rel=1): one QUIC
// connection without packet protection and its streams (one stream, or one per priority when
// multistream was agreed). A TLS handshake still runs, with a self-signed certificate that
// the client does not check, but no packet is encrypted or authenticated: the traffic is
// readable on the path, and only the UDP checksum guards it. Only our own nodes speak this
// variant; a protected QUIC peer fails the handshake with it.
// With mixed reliability agreed, the same connection also carries a best-effort QUIC datagram
// link of protocol "udp". Releasing the carrier closes the connection, and with it that link.
// Thread safety: one reader and one writer per priority slot at a time; the data operations
// take no lock. close() may be called from any thread.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_kind_row.hpp>
#include <qurel/links/quic_common/quic_connection.hpp>
#include <qurel/links/quic_common/quic_link_connection.hpp>
#include <qurel/links/quic_common/quic_stream_io.hpp>
#include <qurel/links/udp/reliable_udp.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace qurel::links {

class LinkUnicastQuicUnsecure final : public ReliableUdpCarrier {
 public:
  LinkUnicastQuicUnsecure(quic::QuicConnection connection, quic::QuicStreams streams);
  // Closes the connection before its streams are released.
  ~LinkUnicastQuicUnsecure() override;
  LinkUnicastQuicUnsecure(const LinkUnicastQuicUnsecure&) = delete;
  LinkUnicastQuicUnsecure& operator=(const LinkUnicastQuicUnsecure&) = delete;

  // Errors: "Read error on QUIC link: {}" / "Write error on QUIC link: {}" with the stream's
  // or connection's error (no addresses), traced.
  asio::awaitable<QResult<std::size_t>> read(std::span<std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> write_all(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  // The caller's thread makes and sends the packets of what the stream's send window takes.
  QResult<std::size_t> try_write_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                          std::uint8_t priority) override;
  void close() override;
  bool multistream() const override { return io_.streams().multistream(); }

  // The UDP link of one established connection (the pair with its datagram half when mixed
  // reliability was agreed): "udp" locators of the local and remote addresses, the UDP auth
  // id. The datagram half's destination is `datagram_dst`, or "udp" at the remote address.
  // The connection must have its streams. Reads no certificate, watches no expiry, logs
  // nothing. Error: the endpoint constructor's, for the datagram half's destination.
  static QResult<LinkUnicast> make_link(quic::QuicLinkConnection connected,
                                        std::optional<protocol::Locator> datagram_dst = std::nullopt);
  // The listener's callback: make_link of the accepted connection.
  static QResult<LinkUnicast> accept(quic::AcceptedQuicConnection accepted);
  // Dials `endpoint` in stream mode without packet protection; no statistics poller. The
  // datagram half's destination is the endpoint's locator. Errors: QuicClient::create's.
  static asio::awaitable<QResult<LinkUnicast>> connect(protocol::EndPoint endpoint);
  // A listener on `endpoint`: streams on, no packet protection (no certificate or key
  // needed), throttle UDP_ACCEPT_THROTTLE_TIME, links made by accept(), registered in
  // `listeners` and handed to `sender`. Errors: QuicServer::create's; the table's.
  static asio::awaitable<QResult<protocol::Locator>> listen(protocol::EndPoint endpoint,
                                                            ListenersUnicastIP& listeners, NewLinkSender sender);

 private:
  quic::QuicConnection connection_;
  quic::QuicStreamIo io_;
};

// The factory of the UDP link manager: LinkUnicastQuicUnsecure's connect and listen.
std::shared_ptr<const ReliableUdpFactory> reliable_udp_factory();

// The Udp row of the link-kind table whose unicast manager has reliable_udp_factory(); the
// other operations are those of the plain UDP row.
extern const LinkKindRow kReliableUdpLinkKindRow;

}  // namespace qurel::links
