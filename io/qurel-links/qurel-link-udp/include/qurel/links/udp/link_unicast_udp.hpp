// LinkUnicastUdp: the link of "udp" locators. Best effort, one transport batch per datagram,
// over a UDP socket connected to the peer (the dialing side) or the socket of a UDP listener
// shared by every peer of that listener (LinkUnicastUdpUnconnected); or, for reliable
// endpoints (rel=1), reliable and streamed over a ReliableUdpCarrier, with one stream per
// priority when the carrier has them. Both ends are fixed at creation. Releasing a connected
// link closes its socket; releasing an unconnected one closes its queue, whose later datagrams
// the listener drops; releasing a reliable one releases its carrier, which closes it.
// Thread safety: one task may read while another writes; two readers or two writers at once
// are not supported. The accessors may be called from any thread.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_auth_id.hpp>
#include <qurel/links/link_unicast_trait.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/links/udp/reliable_udp.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <variant>

namespace qurel::links {

class DescriptorWaits;

class LinkUnicastUdpUnconnected;

// A socket bound locally and connected to the peer; the link owns it.
struct LinkUnicastUdpConnected {
  std::shared_ptr<asio::ip::udp::socket> socket;
};

// A reliable carrier; the link owns it.
struct LinkUnicastUdpReliable {
  std::shared_ptr<ReliableUdpCarrier> carrier;
};

using LinkUnicastUdpVariant =
    std::variant<LinkUnicastUdpConnected, std::shared_ptr<LinkUnicastUdpUnconnected>, LinkUnicastUdpReliable>;

// The MTU of a reliable UDP link: a batch is carried on a stream, not in one datagram.
inline constexpr std::uint16_t UDP_RELIABLE_MTU = 65535;

class LinkUnicastUdp final : public LinkUnicastTrait {
 public:
  // `variant` must hold a non-null carrier.
  LinkUnicastUdp(LinkUnicastUdpVariant variant, SocketAddr src_addr, SocketAddr dst_addr);
  ~LinkUnicastUdp() override;
  LinkUnicastUdp(const LinkUnicastUdp&) = delete;
  LinkUnicastUdp& operator=(const LinkUnicastUdp&) = delete;

  std::uint16_t get_mtu() const override;
  const Locator& get_src() const override { return src_locator_; }
  const Locator& get_dst() const override { return dst_locator_; }
  // Reliable and streamed only over a reliable carrier.
  bool is_reliable() const override { return reliable_ != nullptr; }
  bool is_streamed() const override { return reliable_ != nullptr; }
  std::vector<std::string> get_interface_names() const override;
  const LinkAuthId& get_auth_id() const override { return auth_id_; }
  // A reliable carrier with one stream per priority.
  bool supports_priorities() const override { return reliable_ != nullptr && reliable_->multistream(); }

  // Reliable: the carrier's operations and errors, on the stream of `priority`.
  // One datagram. Errors: the system error alone (a datagram too large for the path, say);
  // "UDP listener has been dropped" for an unconnected link whose listener stopped.
  asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> write_all(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  // One datagram if the socket takes it now, else 0; an unconnected link sends from the same
  // local address as write does. Reliable: what the carrier's stream takes now.
  QResult<std::size_t> try_write(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  // Reliable: the carrier's, one run of stream bytes. Otherwise the default (a datagram per
  // buffer).
  QResult<std::size_t> try_write_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                          std::uint8_t priority) override;
  // Connected: one datagram; one longer than the buffer is dropped (debug log) and the next
  // awaited, never handed out cut. Unconnected: the next part of the current datagram, which is
  // never mixed with the next one. Errors: the system error alone.
  asio::awaitable<QResult<std::size_t>> read(std::span<std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) override;
  // Logs and succeeds, any number of times. A reliable link closes its carrier's connection
  // (the best-effort half of a pair with it). An unconnected link also leaves its listener's
  // table: its reads get no further datagram, and the peer's next datagram makes a new link.
  asio::awaitable<QResult<void>> close() override;

  // "{src_addr} => {dst_addr}".
  std::string to_string() const override;

  const SocketAddr& src_addr() const { return src_addr_; }
  const SocketAddr& dst_addr() const { return dst_addr_; }
  const LinkUnicastUdpVariant& variant() const { return variant_; }
  // Unconnected: the datagrams dropped because the link's queue was full; connected: 0.
  std::uint64_t dropped_datagrams() const;

 private:
  const LinkUnicastUdpVariant variant_;
  // The carrier of variant_ when it is reliable, else null.
  ReliableUdpCarrier* const reliable_;
  // Connected: the read waits, on the reader's own context (the socket belongs to whichever
  // context dialled). Closed with the link, before the socket.
  const std::unique_ptr<DescriptorWaits> read_waits_;
  const Locator src_locator_;
  const Locator dst_locator_;
  const SocketAddr src_addr_;
  const SocketAddr dst_addr_;
  const LinkAuthId auth_id_ = LinkAuthId::udp();
};

}  // namespace qurel::links
